// SPDX-License-Identifier: MIT
//
// What the crash subject prints and writes in its `class` mode, shared with
// the tests that check it.
#ifndef LITEDB_TESTS_CRASH_SUBJECT_H
#define LITEDB_TESTS_CRASH_SUBJECT_H

namespace crash {

// Printed once exec_sql of the insert has returned STATUS_OK.
inline constexpr const char *kInserted = "row inserted\n";
// The value of the inserted row, in table t(x).
inline constexpr const char *kRowValue = "written before the marker";

}  // namespace crash

#endif  // LITEDB_TESTS_CRASH_SUBJECT_H
