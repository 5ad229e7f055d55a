// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <litedb/status.h>

#include <cstdint>
#include <type_traits>

#include "print_status.h"
#include "support.h"

// Pins the number and the name of each listed Status: every Code row runs through both StatusValue
// tests, and a separate test tries numbers that belong to no enumerator. These two assertions stop
// the build itself if the underlying type changes or the enum loses its scope.
static_assert(std::is_same_v<std::underlying_type_t<Status>, std::int32_t>);
static_assert(!std::is_convertible_v<Status, int>, "Status must stay scoped");

namespace {

struct Code {
  const char *name;
  Status status;
  std::int32_t value;
};

// gtest finds this by argument-dependent lookup, so a failing row reads, for example, STATUS_OOM =
// -4.
void PrintTo(const Code &c, std::ostream *os) {
  PrintTo(c.status, os);
  *os << " = " << c.value;
}

class StatusValue : public ::testing::TestWithParam<Code> {};

// The numbers are seen by callers that store or compare them; a renumbering
// would break them silently.
TEST_P(StatusValue, converts_to_its_fixed_number) {
  const auto value = static_cast<std::int32_t>(GetParam().status);
  EXPECT_EQ(value, GetParam().value);
  EXPECT_FALSE(value <= -5 && value >= -99) << "the gap -5..-99 is reserved";
}

// A log or a test's message names the value as the code does.
TEST_P(StatusValue, is_named_as_its_enumerator) {
  EXPECT_STREQ(status_name(GetParam().status), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    AllCodes, StatusValue,
    ::testing::Values(
        Code{"STATUS_OK", Status::STATUS_OK, 0},
        Code{"STATUS_ERR", Status::STATUS_ERR, -1},
        Code{"STATUS_INNER_ERR", Status::STATUS_INNER_ERR, -2},
        Code{"STATUS_INVALIED_PARAMS", Status::STATUS_INVALIED_PARAMS, -3},
        Code{"STATUS_OOM", Status::STATUS_OOM, -4},
        Code{"STATUS_DB_MAX", Status::STATUS_DB_MAX, -100},
        Code{"STATUS_DB_DB_NOT_OPEN", Status::STATUS_DB_DB_NOT_OPEN, -101},
        Code{"STATUS_DB_ERR_PREPARE", Status::STATUS_DB_ERR_PREPARE, -102},
        Code{"STATUS_DB_ERR_STEP", Status::STATUS_DB_ERR_STEP, -103}),
    testsupport::CaseName());

TEST(StatusName, is_empty_for_a_value_no_enumerator_has) {
  // The underlying type is fixed, so these casts are well defined: -5 opens the reserved gap, 1
  // lies just above STATUS_OK.
  EXPECT_STREQ(status_name(static_cast<Status>(-5)), "");
  EXPECT_STREQ(status_name(static_cast<Status>(1)), "");
}

}  // namespace
