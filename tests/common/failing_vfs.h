// SPDX-License-Identifier: MIT
//
// The "unix" VFS with a countdown in front, registered as the default: once
// armed, the Nth call that can report an error (a file's read, write, sync,
// lock..., its shared-memory calls, and the VFS's open, delete, access and
// full path) fails, once or from there on, with the I/O error proper to it,
// as SQLite's own ioerr tests do it. Calls that cannot fail (sector size,
// device characteristics, the shared-memory barrier, randomness, time)
// pass through uncounted.
//
// Apart from the countdown, and whether or not it is armed, every xSleep is
// counted with the microseconds asked; sleeps can be skipped (SQLite's busy
// timeout adds up the sleeps it asks for, not the time that passed, so a
// test of a lock held throughout finishes at once). Syncs can be skipped too,
// for tests that make many commits and do not test durability: SQLite still
// calls xSync, and the call still counts and can fail.
#ifndef LITEDB_TESTS_FAILING_VFS_H
#define LITEDB_TESTS_FAILING_VFS_H

#include <sqlite3.h>

#include <atomic>
#include <cstddef>

#include "fault_countdown.h"

namespace failing_vfs {

namespace detail {

// What SQLite allocates for a file of ours: this, then the real file.
struct file {
  sqlite3_file base;
  sqlite3_file *real;
};
constexpr std::size_t kRealOffset =
    (sizeof(file) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

struct state {
  sqlite3_vfs vfs{};
  sqlite3_vfs *real = nullptr;
  fault_countdown countdown;
  std::atomic<const char *> first_failed{nullptr};  // the method's name
  std::atomic<long long> sleeps{0};
  std::atomic<long long> slept_us{0};
  std::atomic<bool> skip_sleeps{false};
  std::atomic<bool> skip_syncs{false};
};

inline state &get() {
  static state s;
  return s;
}

inline sqlite3_file *real(sqlite3_file *f) {
  return reinterpret_cast<file *>(f)->real;
}
inline const sqlite3_io_methods &real_methods(sqlite3_file *f) {
  return *real(f)->pMethods;
}
inline bool fails(const char *method) {
  state &s = get();
  if (!s.countdown.hit()) return false;
  const char *none = nullptr;
  s.first_failed.compare_exchange_strong(none, method);
  return true;
}

// A failed close still closes: SQLite forgets the file either way.
inline int x_close(sqlite3_file *f) {
  const bool fail = fails("xClose");
  const int rc = real_methods(f).xClose(real(f));
  return fail ? SQLITE_IOERR_CLOSE : rc;
}
inline int x_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 at) {
  if (fails("xRead")) return SQLITE_IOERR_READ;
  return real_methods(f).xRead(real(f), buf, amount, at);
}
inline int x_write(sqlite3_file *f, const void *buf, int amount,
                   sqlite3_int64 at) {
  if (fails("xWrite")) return SQLITE_IOERR_WRITE;
  return real_methods(f).xWrite(real(f), buf, amount, at);
}
inline int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  if (fails("xTruncate")) return SQLITE_IOERR_TRUNCATE;
  return real_methods(f).xTruncate(real(f), size);
}
inline int x_sync(sqlite3_file *f, int flags) {
  if (fails("xSync")) return SQLITE_IOERR_FSYNC;
  if (get().skip_syncs.load()) return SQLITE_OK;
  return real_methods(f).xSync(real(f), flags);
}
inline int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  if (fails("xFileSize")) return SQLITE_IOERR_FSTAT;
  return real_methods(f).xFileSize(real(f), size);
}
inline int x_lock(sqlite3_file *f, int level) {
  if (fails("xLock")) return SQLITE_IOERR_LOCK;
  return real_methods(f).xLock(real(f), level);
}
inline int x_unlock(sqlite3_file *f, int level) {
  if (fails("xUnlock")) return SQLITE_IOERR_UNLOCK;
  return real_methods(f).xUnlock(real(f), level);
}
inline int x_check_reserved_lock(sqlite3_file *f, int *out) {
  if (fails("xCheckReservedLock")) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  return real_methods(f).xCheckReservedLock(real(f), out);
}
inline int x_file_control(sqlite3_file *f, int op, void *arg) {
  if (fails("xFileControl")) return SQLITE_IOERR;
  return real_methods(f).xFileControl(real(f), op, arg);
}
inline int x_sector_size(sqlite3_file *f) {
  return real_methods(f).xSectorSize(real(f));
}
inline int x_device_characteristics(sqlite3_file *f) {
  return real_methods(f).xDeviceCharacteristics(real(f));
}
inline int x_shm_map(sqlite3_file *f, int page, int page_size, int extend,
                     void volatile **out) {
  if (fails("xShmMap")) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  return real_methods(f).xShmMap(real(f), page, page_size, extend, out);
}
// An unlock that fails still unlocks: SQLite ignores what a shared-memory
// unlock returns and takes its slots as free; left held, they would stop
// every later reader and writer of the file (SQLITE_PROTOCOL).
inline int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  const bool fail = fails("xShmLock");
  if (fail && (flags & SQLITE_SHM_UNLOCK) == 0) return SQLITE_IOERR_SHMLOCK;
  const int rc = real_methods(f).xShmLock(real(f), offset, n, flags);
  return fail ? SQLITE_IOERR_SHMLOCK : rc;
}
inline void x_shm_barrier(sqlite3_file *f) {
  real_methods(f).xShmBarrier(real(f));
}
// Unmaps even when it fails, as a close does.
inline int x_shm_unmap(sqlite3_file *f, int delete_flag) {
  const bool fail = fails("xShmUnmap");
  const int rc = real_methods(f).xShmUnmap(real(f), delete_flag);
  return fail ? SQLITE_IOERR : rc;
}
inline int x_fetch(sqlite3_file *f, sqlite3_int64 at, int amount, void **out) {
  if (fails("xFetch")) {
    *out = nullptr;
    return SQLITE_IOERR_MMAP;
  }
  return real_methods(f).xFetch(real(f), at, amount, out);
}
// Gives back a mapping: nothing to fail.
inline int x_unfetch(sqlite3_file *f, sqlite3_int64 at, void *p) {
  return real_methods(f).xUnfetch(real(f), at, p);
}

// One table per version a real file may have: SQLite reads the version to
// know which methods exist (a version below 2 has no shared memory, so no
// WAL).
inline const sqlite3_io_methods *methods_for(int version) {
  static const sqlite3_io_methods tables[3] = {
      {1, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock,
       x_unlock, x_check_reserved_lock, x_file_control, x_sector_size,
       x_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr,
       nullptr},
      {2, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock,
       x_unlock, x_check_reserved_lock, x_file_control, x_sector_size,
       x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier,
       x_shm_unmap, nullptr, nullptr},
      {3, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock,
       x_unlock, x_check_reserved_lock, x_file_control, x_sector_size,
       x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier,
       x_shm_unmap, x_fetch, x_unfetch},
  };
  if (version < 1) version = 1;
  if (version > 3) version = 3;
  return &tables[version - 1];
}

inline int x_open(sqlite3_vfs * /*vfs*/, const char *name, sqlite3_file *f,
                  int flags, int *out_flags) {
  auto *const mine = reinterpret_cast<file *>(f);
  mine->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) +
                                                kRealOffset);
  mine->real->pMethods = nullptr;
  f->pMethods = nullptr;
  if (fails("xOpen")) return SQLITE_CANTOPEN;
  sqlite3_vfs *const r = get().real;
  const int rc = r->xOpen(r, name, mine->real, flags, out_flags);
  const sqlite3_io_methods *const real_methods = mine->real->pMethods;
  if (rc != SQLITE_OK) {
    // SQLite closes only a file whose methods are set.
    if (real_methods != nullptr) real_methods->xClose(mine->real);
    return rc;
  }
  if (real_methods != nullptr)
    f->pMethods = methods_for(real_methods->iVersion);
  return rc;
}
inline int x_delete(sqlite3_vfs * /*vfs*/, const char *name, int sync_dir) {
  if (fails("xDelete")) return SQLITE_IOERR_DELETE;
  sqlite3_vfs *const r = get().real;
  return r->xDelete(r, name, sync_dir);
}
inline int x_access(sqlite3_vfs * /*vfs*/, const char *name, int flags,
                    int *out) {
  if (fails("xAccess")) return SQLITE_IOERR_ACCESS;
  sqlite3_vfs *const r = get().real;
  return r->xAccess(r, name, flags, out);
}
inline int x_full_pathname(sqlite3_vfs * /*vfs*/, const char *name, int size,
                           char *out) {
  if (fails("xFullPathname")) return SQLITE_CANTOPEN_FULLPATH;
  sqlite3_vfs *const r = get().real;
  return r->xFullPathname(r, name, size, out);
}
inline void *x_dl_open(sqlite3_vfs * /*vfs*/, const char *name) {
  sqlite3_vfs *const r = get().real;
  return r->xDlOpen(r, name);
}
inline void x_dl_error(sqlite3_vfs * /*vfs*/, int size, char *out) {
  sqlite3_vfs *const r = get().real;
  r->xDlError(r, size, out);
}
inline void (*x_dl_sym(sqlite3_vfs * /*vfs*/, void *lib,
                       const char *symbol))() {
  sqlite3_vfs *const r = get().real;
  return r->xDlSym(r, lib, symbol);
}
inline void x_dl_close(sqlite3_vfs * /*vfs*/, void *lib) {
  sqlite3_vfs *const r = get().real;
  r->xDlClose(r, lib);
}
inline int x_randomness(sqlite3_vfs * /*vfs*/, int size, char *out) {
  sqlite3_vfs *const r = get().real;
  return r->xRandomness(r, size, out);
}
inline int x_sleep(sqlite3_vfs * /*vfs*/, int microseconds) {
  state &s = get();
  s.sleeps.fetch_add(1);
  s.slept_us.fetch_add(microseconds);
  if (s.skip_sleeps.load()) return microseconds;
  return s.real->xSleep(s.real, microseconds);
}
inline int x_current_time(sqlite3_vfs * /*vfs*/, double *out) {
  sqlite3_vfs *const r = get().real;
  return r->xCurrentTime(r, out);
}
inline int x_get_last_error(sqlite3_vfs * /*vfs*/, int size, char *out) {
  sqlite3_vfs *const r = get().real;
  return r->xGetLastError(r, size, out);
}
inline int x_current_time_int64(sqlite3_vfs * /*vfs*/, sqlite3_int64 *out) {
  sqlite3_vfs *const r = get().real;
  return r->xCurrentTimeInt64(r, out);
}
inline int x_set_system_call(sqlite3_vfs * /*vfs*/, const char *name,
                             sqlite3_syscall_ptr call) {
  sqlite3_vfs *const r = get().real;
  return r->xSetSystemCall(r, name, call);
}
inline sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs * /*vfs*/,
                                             const char *name) {
  sqlite3_vfs *const r = get().real;
  return r->xGetSystemCall(r, name);
}
inline const char *x_next_system_call(sqlite3_vfs * /*vfs*/, const char *name) {
  sqlite3_vfs *const r = get().real;
  return r->xNextSystemCall(r, name);
}

}  // namespace detail

// Registers the VFS over "unix" as the default for every connection opened
// from then on. SQLITE_OK, or why not (no "unix" VFS: SQLITE_ERROR).
inline int install() {
  detail::state &s = detail::get();
  if (s.real != nullptr) return SQLITE_OK;
  sqlite3_vfs *const real = sqlite3_vfs_find("unix");
  if (real == nullptr) return SQLITE_ERROR;
  sqlite3_vfs &v = s.vfs;
  v.iVersion = 3;
  v.szOsFile = static_cast<int>(detail::kRealOffset) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = "litedb_failing";
  v.xOpen = detail::x_open;
  v.xDelete = detail::x_delete;
  v.xAccess = detail::x_access;
  v.xFullPathname = detail::x_full_pathname;
  v.xDlOpen = detail::x_dl_open;
  v.xDlError = detail::x_dl_error;
  v.xDlSym = detail::x_dl_sym;
  v.xDlClose = detail::x_dl_close;
  v.xRandomness = detail::x_randomness;
  v.xSleep = detail::x_sleep;
  v.xCurrentTime = detail::x_current_time;
  v.xGetLastError = detail::x_get_last_error;
  v.xCurrentTimeInt64 = detail::x_current_time_int64;
  v.xSetSystemCall = detail::x_set_system_call;
  v.xGetSystemCall = detail::x_get_system_call;
  v.xNextSystemCall = detail::x_next_system_call;
  s.real = real;
  const int rc = sqlite3_vfs_register(&v, 1);
  if (rc != SQLITE_OK) s.real = nullptr;
  return rc;
}

// The nth call that can fail from now fails (n >= 1); with sticky, every
// later one too, until disarm().
inline void arm(long long n, bool sticky) {
  detail::get().first_failed.store(nullptr);
  detail::get().countdown.arm(n, sticky);
}
inline void disarm() { detail::get().countdown.disarm(); }
// The method of the first call made to fail since arming ("xRead"), or "".
inline const char *first_failure() {
  const char *const name = detail::get().first_failed.load();
  return name != nullptr ? name : "";
}
// Calls made to fail since arming.
inline long long failed() { return detail::get().countdown.failed(); }

// Every xSleep since install() or the last reset_sleeps(), armed or not: how
// many, and the microseconds they asked for (not the time they took).
inline long long sleeps() { return detail::get().sleeps.load(); }
inline long long slept_microseconds() { return detail::get().slept_us.load(); }
inline void reset_sleeps() {
  detail::get().sleeps.store(0);
  detail::get().slept_us.store(0);
}
// While on, xSleep returns at once, reporting the time asked as slept.
inline void skip_sleeps(bool on) { detail::get().skip_sleeps.store(on); }
// While on, xSync returns success without reaching the disk.
inline void skip_syncs(bool on) { detail::get().skip_syncs.store(on); }

}  // namespace failing_vfs

#endif  // LITEDB_TESTS_FAILING_VFS_H
