// SPDX-License-Identifier: MIT
//
// The busy timeout, and what a call does while another connection holds a
// lock.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "connection_state.h"
#include "failing_vfs.h"
#include "fixtures.h"
#include "print_status.h"
#include "support.h"

namespace {

// The busy timeout without a connection: Handles/NotOpen (open_test.cpp).

// The connection's busy timeout, as SQLite reads it back, after a borrower
// set 250 ms and the class was asked for another value.
struct BusyTimeoutCase {
  const char *name;
  int milliseconds;
  Status expected;
  const char *reads;
};

class BusyTimeout : public LitedbTest,
                    public ::testing::WithParamInterface<BusyTimeoutCase> {};

TEST_P(BusyTimeout, replaces_the_connections_timeout) {
  const BusyTimeoutCase &c = GetParam();
  std::string name = path();
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(connection_state::rows(db.get_db_handler(), "PRAGMA busy_timeout"),
            "0")
      << "an open connection must not wait unless asked";
  sqlite3_busy_timeout(db.get_db_handler(), 250);
  CaptureStderr();
  EXPECT_EQ(db.set_busy_timeout(c.milliseconds), c.expected);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(connection_state::rows(db.get_db_handler(), "PRAGMA busy_timeout"),
            c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BusyTimeout,
    ::testing::Values(
        BusyTimeoutCase{"positive", 5000, Status::STATUS_OK, "5000"},
        BusyTimeoutCase{"zero_turns_waiting_off", 0, Status::STATUS_OK, "0"},
        // SQLite would take it as 0.
        BusyTimeoutCase{"negative_is_refused_and_changes_nothing", -1,
                        Status::STATUS_INVALIED_PARAMS, "250"}),
    testsupport::CaseName());

// Another connection holds a lock while the handle creates a table, until
// the call has returned. Without a busy timeout the call never waits; with
// one it waits the whole timeout wherever it needs more than the lock
// allows, and fails as it would have at once. Sleeps are counted by the
// VFS under every connection here, and skipped: SQLite adds up the sleeps
// it asks for, so a lock held throughout ends the wait at once.
class Locked : public LitedbTest,
               public ::testing::WithParamInterface<testsupport::LockCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(failing_vfs::install(), SQLITE_OK); }
  void TearDown() override { failing_vfs::skip_sleeps(false); }
};

TEST_P(Locked, waits_only_when_asked_and_only_where_the_lock_stands) {
  const testsupport::LockCase &c = GetParam();
  constexpr int kTimeoutMs = 5000;
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "with a busy timeout" : "without");
    std::filesystem::remove(path());
    Db other(path());
    other.exec("CREATE TABLE other(x); INSERT INTO other VALUES(1);");
    if (c.table_exists) other.exec("CREATE TABLE a(x)");
    other.exec(c.hold.sql);
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    if (waits) {
      ASSERT_EQ(db.set_busy_timeout(kTimeoutMs), Status::STATUS_OK);
    }
    failing_vfs::reset_sleeps();
    failing_vfs::skip_sleeps(true);
    EXPECT_TRUE(exec_reports(db, "CREATE TABLE IF NOT EXISTS a(x)", c.status));
    if (waits && c.status != Status::STATUS_OK) {
      EXPECT_EQ(failing_vfs::slept_microseconds(), kTimeoutMs * 1000LL)
          << "it did not wait its whole timeout, once";
    } else {
      EXPECT_EQ(failing_vfs::sleeps(), 0);
    }
    other.exec("ROLLBACK");
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, Locked,
                         ::testing::ValuesIn(testsupport::kLockCases),
                         testsupport::CaseName());

}  // namespace
