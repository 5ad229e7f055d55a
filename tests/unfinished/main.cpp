// SPDX-License-Identifier: MIT
//
// The tests of the record of unfinished guards: SQLite's failing allocator
// goes in before SQLite initialises, and nothrow new is replaced for the
// whole binary, the library's record included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "failing_alloc.h"
#include "nothrow_new.h"

namespace {
std::atomic<bool> failing{false};
std::atomic<long long> refusals{0};
}  // namespace

void nothrow_new::fail(bool on) { failing.store(on); }
long long nothrow_new::refused() { return refusals.load(); }

// Over the throwing new, so that every block still pairs with the delete
// the runtime (or a sanitizer's) gives it.
void *operator new(std::size_t size, const std::nothrow_t & /*tag*/) noexcept {
  if (failing.load()) {
    refusals.fetch_add(1);
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

int main(int argc, char **argv) {
  if (failing_alloc::install() != SQLITE_OK) {
    std::fputs("cannot install the failing allocator\n", stderr);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
