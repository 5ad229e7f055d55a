// SPDX-License-Identifier: MIT
//
// gtest prints an enum class as its raw bytes; with this, every failure
// message shows a Status by its enumerator's name ("STATUS_DB_ERR_STEP").
// Include it wherever a test asserts on a Status.
#ifndef LITEDB_TESTS_PRINT_STATUS_H
#define LITEDB_TESTS_PRINT_STATUS_H

#include <litedb/status.h>

#include <ostream>

void PrintTo(Status s, std::ostream *os);

#endif  // LITEDB_TESTS_PRINT_STATUS_H
