// SPDX-License-Identifier: MIT
//
// Which call of a series fails: the Nth after arming, once or from there on.
// Shared by the failing allocator and the failing VFS. Atomic, as SQLite may
// call in from any thread of the process.
#ifndef LITEDB_TESTS_FAULT_COUNTDOWN_H
#define LITEDB_TESTS_FAULT_COUNTDOWN_H

#include <atomic>

class fault_countdown {
 public:
  // The nth call from now fails (n >= 1); with sticky, every one after it
  // too. Counting starts again at zero.
  void arm(long long n, bool sticky) {
    armed_.store(false);
    seen_.store(0);
    failed_.store(0);
    target_.store(n);
    sticky_.store(sticky);
    armed_.store(true);
  }
  // Stops failing and counting; what was counted stays readable.
  void disarm() { armed_.store(false); }

  // Called once per call that can fail: true when this one must.
  bool hit() {
    if (!armed_.load()) return false;
    const long long n = seen_.fetch_add(1) + 1;
    const long long target = target_.load();
    if (n != target && !(sticky_.load() && n > target)) return false;
    failed_.fetch_add(1);
    return true;
  }

  // Calls made to fail since arming.
  long long failed() const { return failed_.load(); }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> sticky_{false};
  std::atomic<long long> target_{0};
  std::atomic<long long> seen_{0};
  std::atomic<long long> failed_{0};
};

#endif  // LITEDB_TESTS_FAULT_COUNTDOWN_H
