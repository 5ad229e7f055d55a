// SPDX-License-Identifier: MIT
//
// The test binary's own nothrow operator new, which fails while it is told
// to: the record of unfinished guards grows with it, and nothing else in
// the tests can make it fail.
#ifndef LITEDB_TESTS_NOTHROW_NEW_H
#define LITEDB_TESTS_NOTHROW_NEW_H

namespace nothrow_new {

// While set, every nothrow new in the process returns null.
void fail(bool on);
// nothrow news refused since the binary started.
long long refused();

}  // namespace nothrow_new

#endif  // LITEDB_TESTS_NOTHROW_NEW_H
