/* SPDX-License-Identifier: MIT */
/*
** LD_PRELOAD shim that makes one chosen system call fail, so the tests can
** see what a run does when the disk or the kernel says no at any point.
**
** LITEDB_FAULT_CALL    name of the call: pwrite64, pread64, fdatasync,
**                      open64, fcntl64, unlink or fork; or usleep, to count
**                      how often SQLite waits. Unset: nothing fails.
** LITEDB_FAULT_N       the 1-based call that fails; 0 fails none.
** LITEDB_FAULT_ERRNO   errno it fails with (default EIO).
** LITEDB_FAULT_STICKY  when "1", every call from the Nth on fails.
** LITEDB_FAULT_SIGNAL  when set, the Nth call raises this signal instead
**                      (9: the process is killed at that call).
** LITEDB_FAULT_COUNT   file that receives, at exit, how many calls of that
**                      name were made (to know how far to sweep N).
**
** The settings are for the process the shim is loaded into: it removes them,
** and itself, from the environment that process's children inherit.
**
** Whatever it is set to, the shim stops a process that signals or waits on
** a pid of 0 or below (every process of the user, or any child): it prints
** the call and exits with 99 before the call is made.
*/
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "open_mode.h"

static const char *target;
static long fail_at;
static int fail_errno = EIO;
static int sticky;
static int fail_signal;
static long calls;
static const char *count_path;

__attribute__((constructor)) static void shim_init(void) {
  const char *v;
  target = getenv("LITEDB_FAULT_CALL");
  if ((v = getenv("LITEDB_FAULT_N")) != NULL) fail_at = atol(v);
  if ((v = getenv("LITEDB_FAULT_ERRNO")) != NULL) fail_errno = atoi(v);
  if ((v = getenv("LITEDB_FAULT_STICKY")) != NULL) sticky = strcmp(v, "1") == 0;
  if ((v = getenv("LITEDB_FAULT_SIGNAL")) != NULL) fail_signal = atoi(v);
  /* Copied: the strings go with the environment entries removed below. */
  if ((v = getenv("LITEDB_FAULT_COUNT")) != NULL) count_path = strdup(v);
  if (target != NULL) target = strdup(target);
  unsetenv("LITEDB_FAULT_CALL");
  unsetenv("LITEDB_FAULT_N");
  unsetenv("LITEDB_FAULT_ERRNO");
  unsetenv("LITEDB_FAULT_STICKY");
  unsetenv("LITEDB_FAULT_SIGNAL");
  unsetenv("LITEDB_FAULT_COUNT");
  unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void shim_report(void) {
  FILE *f;
  if (count_path == NULL || (f = fopen(count_path, "w")) == NULL) return;
  fprintf(f, "%ld\n", calls);
  fclose(f);
}

/* Counts a call of `name`; true when this one is to fail. */
static int should_fail(const char *name) {
  if (target == NULL || strcmp(target, name) != 0) return 0;
  ++calls;
  if (fail_at <= 0) return 0;
  if (sticky ? calls < fail_at : calls != fail_at) return 0;
  if (fail_signal > 0) raise(fail_signal);
  return 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  if (should_fail("pwrite64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("pwrite64", ssize_t(*)(int, const void *, size_t, off_t))(fd, buf,
                                                                        n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t off) {
  if (should_fail("pread64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("pread64", ssize_t(*)(int, void *, size_t, off_t))(fd, buf, n,
                                                                 off);
}

int fdatasync(int fd) {
  if (should_fail("fdatasync")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("fdatasync", int (*)(int))(fd);
}

int unlink(const char *path) {
  if (should_fail("unlink")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("unlink", int (*)(const char *))(path);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  va_list ap;
  va_start(ap, flags);
  /* The analyzer misses the va_start above. */
  /* NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized) */
  if (open_takes_mode(flags)) mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  if (should_fail("open64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("open64", int (*)(const char *, int, ...))(path, flags, mode);
}

int fcntl64(int fd, int cmd, ...) {
  /* Every fcntl argument SQLite passes is an int or a pointer. */
  va_list ap;
  void *arg;
  va_start(ap, cmd);
  arg = va_arg(ap, void *);
  va_end(ap);
  if (should_fail("fcntl64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("fcntl64", int (*)(int, int, ...))(fd, cmd, arg);
}

/* SQLite's only way to wait, as for a busy handler. */
int usleep(useconds_t usec) {
  if (should_fail("usleep")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("usleep", int (*)(useconds_t))(usec);
}

pid_t fork(void) {
  if (should_fail("fork")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("fork", pid_t(*)(void))();
}

/* As root, kill(-1, sig) reaches every process on the machine. */
int kill(pid_t pid, int sig) {
  if (pid <= 0) {
    fprintf(stderr, "faultshim: refused kill(%d, %d)\n", (int)pid, sig);
    _exit(99);
  }
  return REAL("kill", int (*)(pid_t, int))(pid, sig);
}

pid_t waitpid(pid_t pid, int *status, int options) {
  if (pid <= 0) {
    fprintf(stderr, "faultshim: refused waitpid(%d)\n", (int)pid);
    _exit(99);
  }
  return REAL("waitpid", pid_t(*)(pid_t, int *, int))(pid, status, options);
}
