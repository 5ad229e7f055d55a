// SPDX-License-Identifier: MIT
//
// SQLite's allocator with a countdown in front: once armed, the Nth
// allocation (xMalloc or xRealloc) fails, once or from there on, as SQLite's
// own malloc tests do it. The countdown is the process's, or each thread's
// own, so that threads fail independently. It also counts the allocations
// alive, so that a test can see SQLite hand back everything it took once
// every connection is closed.
//
// install() must run before SQLite initialises (before any other SQLite
// call of the process): SQLite takes its allocator only then.
#ifndef LITEDB_TESTS_FAILING_ALLOC_H
#define LITEDB_TESTS_FAILING_ALLOC_H

#include <sqlite3.h>

#include <atomic>

#include "fault_countdown.h"

namespace failing_alloc {

namespace detail {

struct state {
  sqlite3_mem_methods base{};
  fault_countdown countdown;
  std::atomic<long long> live{0};
  bool installed = false;
};

inline state &get() {
  static state s;
  return s;
}

// Constant-initialised: no thread pays for it until it arms it.
inline fault_countdown &this_thread() {
  thread_local fault_countdown countdown;
  return countdown;
}

inline bool fails() { return get().countdown.hit() || this_thread().hit(); }

inline void *x_malloc(int size) {
  state &s = get();
  if (fails()) return nullptr;
  void *const p = s.base.xMalloc(size);
  if (p != nullptr) s.live.fetch_add(1);
  return p;
}

inline void x_free(void *p) {
  state &s = get();
  if (p != nullptr) s.live.fetch_sub(1);
  s.base.xFree(p);
}

// A failed realloc leaves the old block alive, as SQLite expects.
inline void *x_realloc(void *p, int size) {
  state &s = get();
  if (fails()) return nullptr;
  void *const q = s.base.xRealloc(p, size);
  if (p == nullptr && q != nullptr) s.live.fetch_add(1);
  return q;
}

inline int x_size(void *p) { return get().base.xSize(p); }
inline int x_roundup(int size) { return get().base.xRoundup(size); }
inline int x_init(void * /*app_data*/) {
  state &s = get();
  return s.base.xInit(s.base.pAppData);
}
inline void x_shutdown(void * /*app_data*/) {
  state &s = get();
  s.base.xShutdown(s.base.pAppData);
}

}  // namespace detail

// Puts the counting allocator over the one SQLite would use. SQLITE_OK, or
// SQLite's refusal (SQLITE_MISUSE once it has initialised).
inline int install() {
  detail::state &s = detail::get();
  if (s.installed) return SQLITE_OK;
  int rc = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &s.base);
  if (rc != SQLITE_OK) return rc;
  sqlite3_mem_methods mine = s.base;
  mine.xMalloc = detail::x_malloc;
  mine.xFree = detail::x_free;
  mine.xRealloc = detail::x_realloc;
  mine.xSize = detail::x_size;
  mine.xRoundup = detail::x_roundup;
  mine.xInit = detail::x_init;
  mine.xShutdown = detail::x_shutdown;
  mine.pAppData = nullptr;
  rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &mine);
  s.installed = rc == SQLITE_OK;
  return rc;
}

// The nth allocation from now fails (n >= 1); with sticky, every later one
// too, until disarm().
inline void arm(long long n, bool sticky) {
  detail::get().countdown.arm(n, sticky);
}
inline void disarm() { detail::get().countdown.disarm(); }
// Allocations refused since arming.
inline long long failed() { return detail::get().countdown.failed(); }

// The same, counting only the calling thread's allocations: the nth it
// makes from now fails, whatever other threads do.
inline void arm_this_thread(long long n, bool sticky) {
  detail::this_thread().arm(n, sticky);
}
inline void disarm_this_thread() { detail::this_thread().disarm(); }
inline long long failed_this_thread() { return detail::this_thread().failed(); }
// Blocks SQLite holds now, counted from install().
inline long long live() { return detail::get().live.load(); }

}  // namespace failing_alloc

#endif  // LITEDB_TESTS_FAILING_ALLOC_H
