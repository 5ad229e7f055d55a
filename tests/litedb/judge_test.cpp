// SPDX-License-Identifier: MIT
//
// The judge, what the authorizer holds off while a text compiles, as code
// that runs inside the compile meets it: another handle's call, another
// thread's judge; and a call on the handle from inside its own call, from
// the compile or the step.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "connection_state.h"
#include "fixtures.h"
#include "hook_table.h"
#include "print_status.h"
#include "support.h"

namespace {

// Handles of the test's own, each on a file of its own, with `hook`
// (hook_table.h) on the first's connection.
class JudgeTest : public LitedbTest {
 protected:
  void SetUp() override {
    for (litedb *db : {&a_, &b_, &c_}) {
      ASSERT_EQ(db->litedb_open(), Status::STATUS_OK);
    }
    ASSERT_EQ(sqlite3_create_module_v2(a_.get_db_handler(), "hook", &module_,
                                       &hook_, nullptr),
              SQLITE_OK);
  }
  static bool temp_open(litedb &db) {
    return connection_state::rows(db.get_db_handler(), "PRAGMA database_list")
               .find("|temp|") != std::string::npos;
  }
  static std::string foreign_keys(litedb &db) {
    return connection_state::rows(db.get_db_handler(), "PRAGMA foreign_keys");
  }
  // A text whose second statement connects `hook` before SQLite asks the
  // authorizer about it (a DELETE does), then would open the temp database
  // unless that is denied.
  static constexpr const char *kTailThroughHook =
      "SELECT 1; DELETE FROM hook WHERE 1 IN (SELECT 1 FROM "
      "temp.sqlite_master)";

  std::string a_name_ = path("a.db");
  std::string b_name_ = path("b.db");
  std::string c_name_ = path("c.db");
  litedb a_{a_name_};
  litedb b_{b_name_};
  litedb c_{c_name_};
  sqlite3_module module_ = hook_table::module();
  hook_table::Hook hook_;
};

// A compile may run another handle's exec_sql (a module's connect may):
// each call puts back the judge it found.
TEST_F(JudgeTest, a_judge_nested_on_another_handle_leaves_the_outer_one) {
  Status nested = Status::STATUS_ERR;
  hook_.on_connect = [&] { nested = b_.exec_sql("PRAGMA foreign_keys=ON"); };
  EXPECT_TRUE(
      exec_reports(a_, kTailThroughHook, Status::STATUS_DB_ERR_PREPARE));
  EXPECT_EQ(nested, Status::STATUS_OK) << "the hook did not run";
  EXPECT_EQ(foreign_keys(b_), "1");
  EXPECT_FALSE(temp_open(a_)) << "the rest of the outer compile was not judged";
}

// What follows the first statement is denied at SQLite's first question,
// so its compile stops before it connects a table it names later on.
TEST_F(JudgeTest, the_tail_stops_before_it_connects_a_table) {
  ASSERT_EQ(a_.exec_sql("CREATE TABLE t(x)"), Status::STATUS_OK);
  int connects = 0;
  hook_.on_connect = [&] { ++connects; };
  EXPECT_TRUE(exec_reports(
      a_, "SELECT 1; DELETE FROM t WHERE x IN (SELECT a FROM hook)",
      Status::STATUS_DB_ERR_PREPARE));
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(a_.exec_sql("SELECT * FROM hook"), Status::STATUS_OK);
  EXPECT_EQ(connects, 1) << "the hook does not count its connects";
}

// The authorizer acts only for the connection being judged: another
// handle's connection, prepared on meanwhile, is not held off.
TEST_F(JudgeTest, a_judge_holds_off_its_own_connection_only) {
  int direct = SQLITE_ERROR;
  hook_.on_connect = [&] {
    direct = sqlite3_exec(c_.get_db_handler(), "PRAGMA foreign_keys=ON",
                          nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(a_.exec_sql("SELECT * FROM hook"), Status::STATUS_OK);
  EXPECT_EQ(direct, SQLITE_OK) << "the hook did not run";
  EXPECT_EQ(foreign_keys(c_), "1");
}

// A call on the object from inside its own call would overwrite its one
// statement slot: from a module's connect during the compile, or from a
// function during the step, it is refused and runs nothing. The outer call
// ends as it would alone, leaves no statement behind, and destroying the
// handle gives back all SQLite allocated for it.
struct ReentryCase {
  const char *name;
  const char *outer;  // names table hook, or calls reenter(): both call inner
  Status outer_status;
  std::string err;  // what both calls write
  const char *inner;
  // A reading on the handle's connection that shows the inner call ran
  // nothing, and what it reads afterwards.
  const char *check;
  const char *value;
};

class Reentry : public LitedbTest,
                public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(Reentry, a_call_from_inside_its_own_call_is_refused) {
  const ReentryCase &c = GetParam();
  const sqlite3_int64 memory_before = sqlite3_memory_used();
  {
    // SQLite keeps the module and the function until the connection closes.
    Status inner = Status::STATUS_ERR;
    hook_table::Hook hook;
    sqlite3_module module = hook_table::module();
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    ASSERT_EQ(db.exec_sql("CREATE TABLE t(x)"), Status::STATUS_OK);
    hook.on_connect = [&] { inner = db.exec_sql(c.inner); };
    sqlite3 *const conn = db.get_db_handler();
    ASSERT_EQ(sqlite3_create_module_v2(conn, "hook", &module, &hook, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_create_function(
                  conn, "reenter", 0, SQLITE_UTF8, &hook,
                  [](sqlite3_context *ctx, int, sqlite3_value **) {
                    // What the hook's connect runs.
                    static_cast<hook_table::Hook *>(sqlite3_user_data(ctx))
                        ->on_connect();
                    sqlite3_result_int(ctx, 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(exec_reports(db, c.outer, c.outer_status, c.err));
    EXPECT_EQ(inner, Status::STATUS_DB_ERR_PREPARE) << "the hook did not run";
    EXPECT_EQ(connection_state::rows(conn, c.check), c.value);
    EXPECT_TRUE(exec_reports(db, "INSERT INTO t VALUES(2)", Status::STATUS_OK))
        << "the outer call's statement was left behind";
  }
  EXPECT_EQ(sqlite3_memory_used(), memory_before) << "a statement leaked";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Reentry,
    ::testing::Values(ReentryCase{"from_the_compile", "SELECT * FROM hook",
                                  Status::STATUS_OK, kPrepareFailed,
                                  "PRAGMA foreign_keys=ON",
                                  "PRAGMA foreign_keys", "0"},
                      ReentryCase{"from_the_step", "SELECT reenter()",
                                  Status::STATUS_DB_ERR_STEP,
                                  std::string(kPrepareFailed) + kStepFailed,
                                  "INSERT INTO t VALUES(1)",
                                  "SELECT count(*) FROM t", "0"}),
    testsupport::CaseName());

// Two handles judging on two threads at once, each compile paused inside
// the other's: each thread sees its own judge only.
TEST_F(JudgeTest, judges_on_two_threads_keep_apart) {
  using namespace std::chrono_literals;
  std::promise<void> a_inside;
  std::promise<void> a_go;
  std::promise<void> b_inside;
  std::promise<void> b_go;
  std::future<void> a_paused = a_inside.get_future();
  std::future<void> b_paused = b_inside.get_future();
  hook_.on_connect = [&] {
    a_inside.set_value();
    a_go.get_future().wait();
  };
  hook_table::Hook b_hook{[&] {
    b_inside.set_value();
    b_go.get_future().wait();
  }};
  ASSERT_EQ(sqlite3_create_module_v2(b_.get_db_handler(), "hook", &module_,
                                     &b_hook, nullptr),
            SQLITE_OK);
  Status a_result = Status::STATUS_ERR;
  Status b_result = Status::STATUS_ERR;
  CaptureStderr();
  std::thread first([&] { a_result = a_.exec_sql(kTailThroughHook); });
  const bool a_waits = a_paused.wait_for(10s) == std::future_status::ready;
  std::thread second;
  bool b_waits = false;
  if (a_waits) {
    second = std::thread([&] { b_result = b_.exec_sql("SELECT * FROM hook"); });
    b_waits = b_paused.wait_for(10s) == std::future_status::ready;
  }
  // a's compile goes on while b's is judged on the other thread.
  a_go.set_value();
  first.join();
  b_go.set_value();
  if (second.joinable()) second.join();
  EXPECT_EQ(GetCapturedStderr(), kPrepareFailed);
  ASSERT_TRUE(a_waits && b_waits)
      << "a hook did not run: the test shows nothing";
  EXPECT_EQ(a_result, Status::STATUS_DB_ERR_PREPARE);
  EXPECT_EQ(b_result, Status::STATUS_OK);
  EXPECT_FALSE(temp_open(a_)) << "a's compile saw b's judge";
}

}  // namespace
