// SPDX-License-Identifier: MIT
//
// faketime_lock COMMAND [ARG...], run under the faketime wrapper: raises
// the lock libfaketime shares among every process under that wrapper far
// above one, then runs COMMAND.
//
// Each process takes that lock once while it starts, to read the start
// time the processes share. One killed in that moment, as the suite's
// random-delay kills are, leaves it taken, and every process started after
// blocks before main. This process is the first under the wrapper, so the
// shared start time is already set when it raises the lock: the processes
// after it only read it, and a lock many of them hold at once changes no
// clock.
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// More than every kill the suite makes.
enum { kRaise = 1 << 16 };

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: faketime_lock COMMAND [ARG...]\n", stderr);
    return 2;
  }
  // "SEMAPHORE SHARED_MEMORY", as the wrapper sets it; without it there is
  // no shared lock to raise.
  const char *shared = getenv("FAKETIME_SHARED");
  const size_t length = shared == NULL ? 0 : strcspn(shared, " ");
  if (length == 0) {
    execvp(argv[1], argv + 1);
    perror("faketime_lock: exec");
    return 127;
  }
  char *name = strndup(shared, length);
  if (name == NULL) {
    perror("faketime_lock: strndup");
    return 2;
  }
  sem_t *lock = sem_open(name, 0);
  free(name);
  if (lock == SEM_FAILED) {
    perror("faketime_lock: sem_open");
    return 2;
  }
  for (int i = 0; i < kRaise; ++i) {
    if (sem_post(lock) != 0) {
      perror("faketime_lock: sem_post");
      return 2;
    }
  }
  sem_close(lock);
  execvp(argv[1], argv + 1);
  perror("faketime_lock: exec");
  return 127;
}
