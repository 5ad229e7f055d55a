// SPDX-License-Identifier: MIT
//
// The record of guards that SQLite would not let exec_sql end: it refused
// even the undo, as under persistent out-of-memory, and the guard's
// savepoint stays open. Each later exec_sql on such a connection undoes it
// first. Kept beside the connections, not in litedb, whose three fields are
// its layout; one record serves the process.
//
// A guarded step reserves room before it runs, so that recording its guard
// never allocates; a step that cannot have room must not run. Nothing
// touches the record's lock while it is empty. That lock is a flag spun
// on, held for a few instructions: a mutex's calls, or std::mutex's
// std::system_error, would be symbols the loader binds at every start of a
// program that links this.
//
// Invariant, under the lock: used_ + reserved_ <= capacity_, and no two
// entries name one connection.
#ifndef LITEDB_UNFINISHED_GUARDS_H
#define LITEDB_UNFINISHED_GUARDS_H

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include "give_back.h"

struct sqlite3;

class unfinished_guards {
 public:
  struct guard {
    const sqlite3 *db;
    bool outermost;  // its savepoint is the transaction
  };

  constexpr unfinished_guards() = default;
  unfinished_guards(const unfinished_guards &) = delete;
  unfinished_guards &operator=(const unfinished_guards &) = delete;
  ~unfinished_guards() { give_back(guards_, capacity_ * sizeof(guard)); }

  // Before a guarded step: room for one more. False where there is no
  // memory for it; then the step must not run.
  bool reserve() {
    const hold locked(lock_);
    if (used_ + reserved_ == capacity_) {
      const std::size_t grown = capacity_ == 0 ? 4 : 2 * capacity_;
      auto *const more = static_cast<guard *>(
          ::operator new(grown * sizeof(guard), std::nothrow));
      if (more == nullptr) return false;
      if (used_ > 0) std::memcpy(more, guards_, used_ * sizeof(guard));
      give_back(guards_, capacity_ * sizeof(guard));
      guards_ = more;
      capacity_ = grown;
    }
    ++reserved_;
    return true;
  }

  // After it: the room is given back, or the guard left unfinished (where
  // not null) takes it.
  void settle(const guard *left) {
    const hold locked(lock_);
    assert(reserved_ > 0);
    --reserved_;
    if (left == nullptr) return;
    assert(used_ + reserved_ < capacity_);
    guards_[used_++] = *left;
    any_.store(true, std::memory_order_release);
  }

  // Takes db's unfinished guard out into *left, its room kept reserved, as
  // for a guarded step: settle() then gives it back or records the guard
  // again. One load while the record is empty.
  bool take(const sqlite3 *db, guard *left) {
    if (!any_.load(std::memory_order_acquire)) return false;
    const hold locked(lock_);
    guard *const end = guards_ + used_;
    guard *const g =
        std::find_if(guards_, end, [db](const guard &u) { return u.db == db; });
    if (g == end) return false;
    *left = *g;
    *g = *(end - 1);
    --used_;
    ++reserved_;
    any_.store(used_ > 0, std::memory_order_release);
    return true;
  }

 private:
  struct hold {
    explicit hold(std::atomic_flag &f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~hold() { f_.clear(std::memory_order_release); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
    std::atomic_flag &f_;
  };

  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::atomic<bool> any_{false};
  guard *guards_ = nullptr;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
  std::size_t capacity_ = 0;
};

#endif  // LITEDB_UNFINISHED_GUARDS_H
