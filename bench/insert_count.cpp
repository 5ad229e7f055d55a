// SPDX-License-Identifier: MIT
//
// insert_count raw|litedb N: N single-row inserts in one transaction on an
// in-memory database, for callgrind to count. N = 0 gives the fixed cost to
// subtract.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "insert_loops.h"

int main(int argc, char *argv[]) {
  if (argc != 3) {
    std::fputs("usage: insert_count raw|litedb N\n", stderr);
    return 2;
  }
  const long n = std::strtol(argv[2], nullptr, 10);
  auto n_times = [n](auto insert) {
    long failures = 0;
    for (long i = 0; i < n; ++i) failures += insert() ? 0 : 1;
    return failures;
  };
  const long failures = std::strcmp(argv[1], "raw") == 0
                            ? bench::raw_inserts(n_times)
                            : bench::litedb_inserts(n_times);
  return failures == 0 ? 0 : 1;
}
