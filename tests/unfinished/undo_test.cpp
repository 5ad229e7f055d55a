// SPDX-License-Identifier: MIT
//
// A guard that SQLite would not let exec_sql end, as the class meets it:
// the first write to an fts4 table on a new connection runs guarded (the
// table's connect runs a pragma), and outside a transaction its RELEASE is
// the commit, where fts4 flushes its terms. Allocations fail once, or from
// the Nth on; nothrow new fails where the record must not grow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "connection_state.h"
#include "failing_alloc.h"
#include "nothrow_new.h"
#include "print_status.h"
#include "support.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testsupport::Db;
using testsupport::TempDir;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

constexpr const char *kColdInsert =
    "INSERT INTO ft4(body) VALUES('alpha beta')";
// Guarded (it has columns), and runs to completion without a row.
constexpr const char *kGuardedProbe = "SELECT x FROM t WHERE 0";

// The database another program made: a plain table and an fts4 table.
void make(const std::string &path, bool wal) {
  Db db(path);
  if (wal) db.exec("PRAGMA journal_mode=WAL");
  db.exec(
      "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
      "CREATE VIRTUAL TABLE ft4 USING fts4(body)");
}

// What a fresh connection sees.
std::string seen(const std::string &path, const char *sql) {
  return Db(path).query(sql);
}
std::string ft4_rows(const std::string &path) {
  return seen(path, "SELECT count(*) FROM ft4 WHERE ft4 MATCH 'alpha'");
}
std::string t_rows(const std::string &path) {
  return seen(path, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
}

std::unique_ptr<litedb> open(const std::string &path) {
  std::string name = path;
  auto db = std::make_unique<litedb>(name);
  EXPECT_EQ(db->litedb_open(), Status::STATUS_OK);
  // Lookaside memory (which Debian's SQLite is built without) would serve
  // small allocations past any failing point.
  EXPECT_EQ(sqlite3_db_config(db->get_db_handler(), SQLITE_DBCONFIG_LOOKASIDE,
                              nullptr, 0, 0),
            SQLITE_OK);
  return db;
}

// Runs sql with the nth allocation failing (once or from there on); the
// fault is off again when it returns. The stderr line is checked against
// the result.
Status exec_failing(litedb &db, const char *sql, long long n, bool sticky) {
  CaptureStderr();
  failing_alloc::arm(n, sticky);
  const Status s = db.exec_sql(sql);
  failing_alloc::disarm();
  const std::string err = GetCapturedStderr();
  if (s != Status::STATUS_OK) {
    EXPECT_EQ(err, testsupport::stderr_line(s)) << sql << " at " << n;
  }
  return s;
}

bool in_transaction(litedb &db) {
  return sqlite3_get_autocommit(db.get_db_handler()) == 0;
}

struct Journal {
  const char *name;
  bool wal;
};

class LostWrite : public ::testing::TestWithParam<Journal> {
 protected:
  void SetUp() override { LITEDB_NEEDS_SQLITE_OPTION("ENABLE_FTS3"); }
  TempDir dir_;
};

// Every point where one allocation fails: STATUS_OK only where another
// connection sees the row, and the connection back in autocommit.
TEST_P(LostWrite, ok_means_committed_at_every_failing_allocation) {
  const std::string path = dir_.file("db");
  long long n = 1;
  for (;; ++n) {
    make(path, GetParam().wal);
    auto db = open(path);
    const Status s = exec_failing(*db, kColdInsert, n, false);
    const bool reached = failing_alloc::failed() > 0;
    EXPECT_FALSE(in_transaction(*db)) << "N = " << n;
    db.reset();
    EXPECT_EQ(ft4_rows(path), s == Status::STATUS_OK ? "1" : "0")
        << "N = " << n << ": " << ::testing::PrintToString(s);
    for (const char *f : {"db", "db-journal", "db-wal", "db-shm"})
      std::remove(dir_.file(f).c_str());
    if (!reached) break;
  }
  EXPECT_GT(n, 100) << "the sweep never reached the commit";
}

INSTANTIATE_TEST_SUITE_P(Journals, LostWrite,
                         ::testing::Values(Journal{"rollback", false},
                                           Journal{"wal", true}),
                         testsupport::CaseName());

// A connection holding a guard SQLite would not end: the cold insert inside
// the caller's transaction, with every allocation failing from the Nth on,
// for the first N that leaves it STATUS_DB_ERR_STEP with its row still in
// the transaction (the ROLLBACK TO could not compile). Found once, then reused.
// Outside a transaction the guard's ROLLBACK is compiled before the step,
// and needs no memory to run after SQLite has rolled back.
class Unfinished : public ::testing::Test {
 protected:
  void SetUp() override {
    LITEDB_NEEDS_SQLITE_OPTION("ENABLE_FTS3");  // fts4 is fts3's module
    make(path_, false);
    nothrow_new::fail(false);
    // The record's first block, which later steps need not allocate.
    ASSERT_EQ(open(path_)->exec_sql(kGuardedProbe), Status::STATUS_OK);
  }
  void TearDown() override { nothrow_new::fail(false); }

  // Leaves a guard unfinished on db, open on path. False where no N does
  // (then the test cannot go on).
  bool leave_unfinished(litedb &db, const std::string &path) {
    static long long found = 0;
    for (long long k = 1; found == 0 && k < 5000; ++k) {
      reseed(path);
      auto probe = open(path);
      if (unfinish(*probe, k)) found = k;
    }
    if (found == 0) return false;
    reseed(path);
    return unfinish(db, found);
  }
  bool leave_unfinished(litedb &db) { return leave_unfinished(db, path_); }

  TempDir dir_;
  std::string path_ = dir_.file("db");

 private:
  // STATUS_DB_ERR_STEP, and the insert's row still in the transaction.
  static bool unfinish(litedb &db, long long n) {
    EXPECT_EQ(db.exec_sql("BEGIN"), Status::STATUS_OK);
    return exec_failing(db, kColdInsert, n, true) ==
               Status::STATUS_DB_ERR_STEP &&
           in_transaction(db) &&
           connection_state::rows(db.get_db_handler(),
                                  "SELECT count(*) FROM ft4") == "1";
  }
  static void reseed(const std::string &path) {
    Db(path).exec("DELETE FROM ft4; DELETE FROM t; INSERT INTO t VALUES(1)");
  }
};

// Persistent: the undo itself is refused again (its compile fails), and
// the record must outlive that refusal: the next call undoes the guard
// before it runs, so the caller's COMMIT commits nothing of the guard's.
TEST_F(Unfinished, record_outlives_a_refused_undo) {
  auto db = open(path_);
  ASSERT_TRUE(leave_unfinished(*db));
  EXPECT_EQ(exec_failing(*db, "INSERT INTO t VALUES(2)", 1, true),
            Status::STATUS_DB_ERR_STEP);
  ASSERT_TRUE(in_transaction(*db)) << "the refused undo ended the transaction";
  EXPECT_EQ(db->exec_sql("INSERT INTO t VALUES(3)"), Status::STATUS_OK);
  EXPECT_EQ(db->exec_sql("COMMIT"), Status::STATUS_OK);
  EXPECT_EQ(t_rows(path_), "1,3");
  EXPECT_EQ(ft4_rows(path_), "0");
}

// What a callback runs while the next call undoes the guard.
struct Hook {
  const char *name;
  void (*install)(sqlite3 *conn, void *arg);  // null arg: removes it
};

struct Reentry {
  litedb *db = nullptr;
  int calls = 0;
  int refused = 0;
};

void reenter(void *arg) {
  auto *r = static_cast<Reentry *>(arg);
  ++r->calls;
  if (r->db->exec_sql("INSERT INTO t VALUES(9)") ==
      Status::STATUS_DB_ERR_PREPARE)
    ++r->refused;
}

constexpr Hook kHooks[] = {
    {"trace",
     [](sqlite3 *conn, void *arg) {
       sqlite3_trace_v2(
           conn, arg != nullptr ? SQLITE_TRACE_STMT : 0,
           [](unsigned, void *a, void *, void *) {
             reenter(a);
             return 0;
           },
           arg);
     }},
    {"progress",
     [](sqlite3 *conn, void *arg) {
       sqlite3_progress_handler(
           conn, arg != nullptr ? 1 : 0,
           [](void *a) {
             reenter(a);
             return 0;
           },
           arg);
     }},
};

class UndoReentry : public Unfinished,
                    public ::testing::WithParamInterface<Hook> {};

TEST_P(UndoReentry, is_refused_and_runs_nothing) {
  auto db = open(path_);
  ASSERT_TRUE(leave_unfinished(*db));
  Reentry r{db.get()};
  GetParam().install(db->get_db_handler(), &r);
  CaptureStderr();
  const Status s = db->exec_sql("INSERT INTO t VALUES(3)");
  GetCapturedStderr();
  GetParam().install(db->get_db_handler(), nullptr);
  EXPECT_EQ(s, Status::STATUS_OK);
  EXPECT_GT(r.calls, 0) << "the callback never ran";
  EXPECT_EQ(r.refused, r.calls);
  EXPECT_EQ(db->exec_sql("COMMIT"), Status::STATUS_OK);
  EXPECT_EQ(t_rows(path_), "1,3");
  EXPECT_EQ(ft4_rows(path_), "0");
}

INSTANTIATE_TEST_SUITE_P(Callbacks, UndoReentry, ::testing::ValuesIn(kHooks),
                         testsupport::CaseName());

// The ROLLBACK that undoes a guarded step outside a transaction calls the
// rollback hook, from inside exec_sql. The statement slot is full there; the
// undo of an unfinished guard, where only the call's mark on its thread
// refuses, is UndoReentry's (a rollback hook never runs for its ROLLBACK TO).
TEST_F(Unfinished, rollback_hook_during_an_undo_is_refused) {
  auto db = open(path_);
  Reentry r{db.get()};
  sqlite3_rollback_hook(db->get_db_handler(), reenter, &r);
  CaptureStderr();
  const Status s = db->exec_sql("SELECT x FROM t");  // a row: undone
  GetCapturedStderr();
  sqlite3_rollback_hook(db->get_db_handler(), nullptr, nullptr);
  EXPECT_EQ(s, Status::STATUS_DB_ERR_STEP);
  EXPECT_GT(r.calls, 0) << "the hook never ran";
  EXPECT_EQ(r.refused, r.calls);
  EXPECT_FALSE(in_transaction(*db));
  EXPECT_EQ(t_rows(path_), "1");
}

// Between two calls a borrower ends the leftover transaction, and may
// begin its own: the undo finds no savepoint of the guard's and leaves the
// borrower's transaction alone.
struct Borrower {
  const char *name;
  const char *sql;    // the borrower's, between the two calls
  const char *after;  // t's rows, once the borrower has committed
};

class BorrowerBetween : public Unfinished,
                        public ::testing::WithParamInterface<Borrower> {};

TEST_P(BorrowerBetween, keeps_its_transaction) {
  const Borrower &c = GetParam();
  auto db = open(path_);
  ASSERT_TRUE(leave_unfinished(*db));
  sqlite3 *const conn = db->get_db_handler();
  ASSERT_EQ(sqlite3_exec(conn, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
  const bool borrowers = in_transaction(*db);
  EXPECT_EQ(db->exec_sql("INSERT INTO t VALUES(6)"), Status::STATUS_OK);
  EXPECT_EQ(in_transaction(*db), borrowers);
  if (borrowers) {
    ASSERT_EQ(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(t_rows(path_), c.after);
  EXPECT_EQ(ft4_rows(path_), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Transactions, BorrowerBetween,
    ::testing::Values(Borrower{"ended_it", "ROLLBACK", "1,6"},
                      Borrower{"ended_it_and_began_its_own",
                               "ROLLBACK; BEGIN; INSERT INTO t VALUES(5)",
                               "1,5,6"}),
    testsupport::CaseName());

// A guarded step for which the record has no room runs nothing. The record
// is the process's: it is filled with unfinished guards until it would
// have to grow, with nothrow new failing.
TEST_F(Unfinished, a_guarded_step_without_room_runs_nothing) {
  std::vector<std::unique_ptr<litedb>> holding;
  nothrow_new::fail(true);
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    auto probe = open(path_);
    int started = 0;
    sqlite3_trace_v2(
        probe->get_db_handler(), SQLITE_TRACE_STMT,
        [](unsigned, void *a, void *, void *) {
          ++*static_cast<int *>(a);
          return 0;
        },
        &started);
    CaptureStderr();
    const Status s = probe->exec_sql(kGuardedProbe);
    GetCapturedStderr();
    if (s == Status::STATUS_DB_ERR_STEP) {
      refused = true;
      EXPECT_EQ(started, 0) << "a statement ran without room for its guard";
      break;
    }
    ASSERT_EQ(s, Status::STATUS_OK);
    // Each on a file of its own: an unfinished guard holds its write lock.
    const std::string own = dir_.file("held" + std::to_string(i));
    make(own, false);
    holding.push_back(open(own));
    ASSERT_TRUE(leave_unfinished(*holding.back(), own));
  }
  nothrow_new::fail(false);
  EXPECT_TRUE(refused) << "64 unfinished guards and the record never grew";
}

// Room reserved for a step is given back whatever the step does: a failed
// SAVEPOINT, and a guard forgotten when its object goes. Were either kept,
// the record would run out of room, with nothrow new failing, long before
// a hundred calls.
TEST_F(Unfinished, failed_savepoints_give_their_room_back) {
  auto db = open(path_);
  // Inside a transaction nothing is compiled before the SAVEPOINT.
  ASSERT_EQ(db->exec_sql("BEGIN"), Status::STATUS_OK);
  ASSERT_EQ(db->exec_sql(kGuardedProbe), Status::STATUS_OK);  // warm
  // The first N at which the probe fails its step: its SAVEPOINT.
  long long n = 1;
  while (exec_failing(*db, kGuardedProbe, n, true) ==
         Status::STATUS_DB_ERR_PREPARE)
    ++n;
  ASSERT_TRUE(in_transaction(*db));
  nothrow_new::fail(true);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(exec_failing(*db, kGuardedProbe, n, true),
              Status::STATUS_DB_ERR_STEP)
        << i;
  EXPECT_EQ(db->exec_sql(kGuardedProbe), Status::STATUS_OK);
}

// A connection opened after an object went may take its address. Each is
// held open here, never used, so that a record the destructor left behind
// stays in the record rather than meet a new object at the old address.
TEST_F(Unfinished, destroyed_objects_give_their_guards_room_back) {
  std::vector<std::unique_ptr<sqlite3, int (*)(sqlite3 *)>> placeholders;
  nothrow_new::fail(true);
  for (int i = 0; i < 32; ++i) {
    {
      auto db = open(path_);
      ASSERT_TRUE(leave_unfinished(*db)) << i;
    }
    sqlite3 *p = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &p), SQLITE_OK);
    placeholders.emplace_back(p, sqlite3_close);
  }
  auto db = open(path_);
  EXPECT_EQ(db->exec_sql(kGuardedProbe), Status::STATUS_OK);
}

// "./" before a relative name that SQLite would read as a URI is memory of
// the class's own: without it the open is refused and creates nothing.
// Given no name, SQLite would open a private temporary database instead.
TEST(LongerName, no_memory_for_it_is_refused_and_a_retry_works) {
  TempDir dir;
  const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string name = "file:x.db";
  litedb db(name);
  nothrow_new::fail(true);
  const Status refused = db.litedb_open();
  nothrow_new::fail(false);
  const bool stayed_closed = !db.is_db_open();
  const std::vector<std::string> left = dir.entries();
  const Status retried = db.litedb_open();
  const Status used = db.exec_sql("CREATE TABLE a(x)");
  EXPECT_EQ(fchdir(back), 0);
  close(back);
  EXPECT_EQ(refused, Status::STATUS_INNER_ERR);
  EXPECT_TRUE(stayed_closed);
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(retried, Status::STATUS_OK);
  EXPECT_EQ(used, Status::STATUS_OK);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"file:x.db"});
}

}  // namespace
