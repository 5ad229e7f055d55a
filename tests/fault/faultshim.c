/* SPDX-License-Identifier: MIT */
/*
** LD_PRELOAD shim that makes one chosen system call fail, so the tests can
** see what a run does when the disk or the kernel says no at any point.
**
** LITEDB_FAULT_CALL    name of the call: pwrite64, pread64, fdatasync,
**                      open64, fcntl64, unlink or fork. Unset: nothing fails.
** LITEDB_FAULT_N       the 1-based call that fails; 0 fails none.
** LITEDB_FAULT_ERRNO   errno it fails with (default EIO).
** LITEDB_FAULT_STICKY  when "1", every call from the Nth on fails.
** LITEDB_FAULT_SIGNAL  when set, the Nth call raises this signal instead
**                      (9: the process is killed at that call).
** LITEDB_FAULT_COUNT   file that receives, at exit, how many calls of that
**                      name were made (to know how far to sweep N).
** LITEDB_SLEEP_COUNT   file that receives, after every sleep and at exit,
**                      how many times the process has slept (usleep,
**                      nanosleep, clock_nanosleep: a busy handler's waits)
**                      and the microseconds it asked for, as
**                      "SLEEPS MICROSECONDS": a test can tell that a run is
**                      waiting.
** LITEDB_SLEEP_SKIP    when "1", every such sleep returns at once. SQLite's
**                      busy timeout adds up the sleeps it asks for, not the
**                      time that passed, so a lock held throughout ends a
**                      run as it would after the whole timeout, at once.
** LITEDB_SLEEP_HOLD    file whose existence the first sleep waits for (60 s
**                      at most), before it goes on as LITEDB_SLEEP_SKIP
**                      says: while a run is held there, and the count file
**                      says so, a test can change what the run waits for
**                      without racing its retries.
** LITEDB_FAULT_PROGRAM when set, the shim acts only in a process whose
**                      program has this name. In any other, such as a
**                      wrapper in front of the program (valgrind's script,
**                      setpriv), it does nothing and leaves the environment
**                      as it is, so that the settings reach the program.
**
** The settings are for the process the shim acts in: it removes them, and
** itself, from the environment that process's children inherit.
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
#include <time.h>
#include <unistd.h>

#include "open_mode.h"

static const char *target;
static long fail_at;
static int fail_errno = EIO;
static int sticky;
static int fail_signal;
static long calls;
static const char *count_path;
static int skip_sleeps;
static long sleeps;
static long long slept_us;
static const char *sleep_count_path;
static const char *sleep_hold_path;

__attribute__((constructor)) static void shim_init(void) {
  const char *v;
  if ((v = getenv("LITEDB_FAULT_PROGRAM")) != NULL &&
      strcmp(v, program_invocation_short_name) != 0)
    return;
  target = getenv("LITEDB_FAULT_CALL");
  if ((v = getenv("LITEDB_FAULT_N")) != NULL) fail_at = atol(v);
  if ((v = getenv("LITEDB_FAULT_ERRNO")) != NULL) fail_errno = atoi(v);
  if ((v = getenv("LITEDB_FAULT_STICKY")) != NULL) sticky = strcmp(v, "1") == 0;
  if ((v = getenv("LITEDB_FAULT_SIGNAL")) != NULL) fail_signal = atoi(v);
  /* Copied: the strings go with the environment entries removed below. */
  if ((v = getenv("LITEDB_FAULT_COUNT")) != NULL) count_path = strdup(v);
  if (target != NULL) target = strdup(target);
  if ((v = getenv("LITEDB_SLEEP_COUNT")) != NULL) sleep_count_path = strdup(v);
  if ((v = getenv("LITEDB_SLEEP_HOLD")) != NULL) sleep_hold_path = strdup(v);
  if ((v = getenv("LITEDB_SLEEP_SKIP")) != NULL)
    skip_sleeps = strcmp(v, "1") == 0;
  unsetenv("LITEDB_FAULT_CALL");
  unsetenv("LITEDB_FAULT_N");
  unsetenv("LITEDB_FAULT_ERRNO");
  unsetenv("LITEDB_FAULT_STICKY");
  unsetenv("LITEDB_FAULT_SIGNAL");
  unsetenv("LITEDB_FAULT_COUNT");
  unsetenv("LITEDB_SLEEP_COUNT");
  unsetenv("LITEDB_SLEEP_SKIP");
  unsetenv("LITEDB_SLEEP_HOLD");
  unsetenv("LITEDB_FAULT_PROGRAM");
  unsetenv("LD_PRELOAD");
}

static void report_sleeps(void) {
  FILE *f;
  if (sleep_count_path == NULL || (f = fopen(sleep_count_path, "w")) == NULL)
    return;
  fprintf(f, "%ld %lld\n", sleeps, slept_us);
  fclose(f);
}

__attribute__((destructor)) static void shim_report(void) {
  FILE *f;
  if (count_path != NULL && (f = fopen(count_path, "w")) != NULL) {
    fprintf(f, "%ld\n", calls);
    fclose(f);
  }
  report_sleeps();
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

/* off64_t, as glibc declares them: off_t is 32 bits wide on i386. */
ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
  if (should_fail("pwrite64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("pwrite64", ssize_t(*)(int, const void *, size_t, off64_t))(
      fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t off) {
  if (should_fail("pread64")) {
    errno = fail_errno;
    return -1;
  }
  return REAL("pread64", ssize_t(*)(int, void *, size_t, off64_t))(fd, buf, n,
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

/* How SQLite waits, for a busy handler and for WAL's retries: usleep in
** Debian's build, nanosleep in newer ones. True when the sleep is skipped. */
static int count_sleep(long long us) {
  ++sleeps;
  slept_us += us;
  report_sleeps();
  if (sleeps == 1 && sleep_hold_path != NULL) {
    typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
    const nanosleep_fn real_sleep = REAL("nanosleep", nanosleep_fn);
    const struct timespec ms = {0, 1000000};
    for (int waited = 0; waited < 60000 && access(sleep_hold_path, F_OK) != 0;
         ++waited)
      real_sleep(&ms, NULL);
  }
  return skip_sleeps;
}

static long long microseconds(const struct timespec *t) {
  return t == NULL ? 0 : (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

int usleep(useconds_t usec) {
  if (count_sleep(usec)) return 0;
  return REAL("usleep", int (*)(useconds_t))(usec);
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
  if (count_sleep(microseconds(req))) return 0;
  return REAL("nanosleep", int (*)(const struct timespec *, struct timespec *))(
      req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                    struct timespec *rem) {
  /* An absolute deadline is no duration: counted, not summed. */
  if (count_sleep((flags & TIMER_ABSTIME) != 0 ? 0 : microseconds(req)))
    return 0;
  return REAL("clock_nanosleep",
              int (*)(clockid_t, int, const struct timespec *,
                      struct timespec *))(clock, flags, req, rem);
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
