// SPDX-License-Identifier: MIT
//
// In a process of its own, with SQLite set up in multi-thread mode before
// anything else calls it: there a connection is serialized, with a mutex of
// its own, only where it asks for that when it opens. The failing allocator
// goes in at the same time, for threads whose allocations fail each on
// their own; CI runs this binary under ThreadSanitizer.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failing_alloc.h"
#include "failing_vfs.h"
#include "print_status.h"
#include "support.h"

namespace {

using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

TEST(Threading, the_connection_asks_for_serialized_mode) {
  testsupport::TempDir dir;
  sqlite3 *plain = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(dir.file("plain.db").c_str(), &plain,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_db_mutex(plain), nullptr)
      << "SQLite is not in multi-thread mode: the test shows nothing";
  sqlite3_close_v2(plain);

  std::string name = dir.file("litedb.db");
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_NE(sqlite3_db_mutex(db.get_db_handler()), nullptr);
}

// Threads with objects of their own on one file, each thread's allocations
// failing in turn while the others run: the Nth, once or from there on, of
// a write to a full-text table that is the first statement on its
// connection (its guarded step and the guard's end, the commit where
// outside a transaction), outside and inside the caller's transaction.
// Thread i takes N = i + 1, i + 1 + kThreads, ... until a run no longer
// reaches N. Guards left unfinished by one thread are recorded and undone
// while the others record and undo theirs.
constexpr int kThreads = 8;
constexpr long long kMostPoints = 20000;

struct JournalCase {
  const char *name;
  const char *pragma;
};
constexpr JournalCase kJournalCases[] = {{"rollback", ""},
                                         {"wal", "PRAGMA journal_mode=WAL;"}};

// What one object of one thread did, and saw, with the fault at N.
struct Point {
  std::string id;  // the statement's row; the marker and follow-up add "m", "f"
  bool sticky = false;
  bool inside = false;
  bool reached = false;
  Status open = Status::STATUS_OK;
  Status begin = Status::STATUS_OK;  // inside: BEGIN IMMEDIATE, the marker
  Status marker = Status::STATUS_OK;
  Status status = Status::STATUS_OK;  // the statement's
  bool open_after = false;            // autocommit off after it
  // Inside, where it failed with every allocation from N on failing: the
  // next call, still out of memory, which fails its step where the guard
  // was left unfinished (else its compile fails) and adds "l" where OK.
  bool tried_later = false;
  Status later = Status::STATUS_OK;
  Status commit = Status::STATUS_OK;  // inside, where still open
  Status follow_up = Status::STATUS_OK;
  bool open_at_end = false;  // autocommit off after the follow-up
};

Point one_point(const std::string &path, int thread, bool sticky, bool inside,
                long long n) {
  Point p;
  p.id = "t" + std::to_string(thread) + (sticky ? "s" : "o") +
         (inside ? "i" : "x") + std::to_string(n);
  p.sticky = sticky;
  p.inside = inside;
  std::string name = path;
  litedb db(name);
  p.open = db.litedb_open();
  if (p.open != Status::STATUS_OK) return p;
  // Lookaside memory (which Debian's SQLite is built without) would serve
  // small allocations past any failing point, and no guard would be left.
  EXPECT_EQ(sqlite3_db_config(db.get_db_handler(), SQLITE_DBCONFIG_LOOKASIDE,
                              nullptr, 0, 0),
            SQLITE_OK);
  // Writers wait their turn rather than fail.
  (void)db.set_busy_timeout(60000);
  if (inside) {
    p.begin = db.exec_sql("BEGIN IMMEDIATE");
    p.marker = db.exec_sql("INSERT INTO probe VALUES('" + p.id + "m')");
  }
  failing_alloc::arm_this_thread(n, sticky);
  p.status = db.exec_sql("INSERT INTO ft4(body) VALUES('" + p.id + "')");
  p.open_after = sqlite3_get_autocommit(db.get_db_handler()) == 0;
  p.tried_later = inside && sticky && p.open_after &&
                  p.status == Status::STATUS_DB_ERR_STEP;
  if (p.tried_later)
    p.later = db.exec_sql("INSERT INTO probe VALUES('" + p.id + "l')");
  failing_alloc::disarm_this_thread();
  p.reached = failing_alloc::failed_this_thread() > 0;
  p.open_after = sqlite3_get_autocommit(db.get_db_handler()) == 0;
  if (inside && p.open_after) p.commit = db.exec_sql("COMMIT");
  p.follow_up = db.exec_sql("INSERT INTO probe VALUES('" + p.id + "f')");
  p.open_at_end = sqlite3_get_autocommit(db.get_db_handler()) == 0;
  return p;
}

void run_thread(const std::string &path, int thread, std::vector<Point> *out) {
  for (const bool sticky : {false, true}) {
    for (const bool inside : {false, true}) {
      for (long long n = 1 + thread; n <= kMostPoints; n += kThreads) {
        out->push_back(one_point(path, thread, sticky, inside, n));
        if (!out->back().reached) break;
      }
    }
  }
}

// A column of a query's rows, as a set.
std::set<std::string> column(testsupport::Db &db, const std::string &sql) {
  std::set<std::string> values;
  std::istringstream in(db.query(sql));
  for (std::string v; std::getline(in, v, ',');) values.insert(v);
  return values;
}

// What a point broke, or "".
std::string broken(const Point &p, const std::set<std::string> &bodies,
                   const std::set<std::string> &probe) {
  const bool ok = p.status == Status::STATUS_OK;
  const bool written = bodies.count(p.id) != 0;
  const bool marked = probe.count(p.id + "m") != 0;
  std::ostringstream why;
  if (p.open != Status::STATUS_OK) return "open failed";
  if (p.begin != Status::STATUS_OK || p.marker != Status::STATUS_OK)
    return "BEGIN or the marker failed";
  if (!p.reached && !ok) why << " failed with no fault";
  if (p.status != Status::STATUS_OK && p.status != Status::STATUS_DB_ERR_STEP &&
      p.status != Status::STATUS_DB_ERR_PREPARE)
    why << " a result exec_sql never gives";
  if (!p.inside) {
    // Open after the call only where the guard is left unfinished.
    if (p.open_after && !(p.sticky && p.status == Status::STATUS_DB_ERR_STEP))
      why << " left open";
    if (ok != written) why << (ok ? " OK, row lost" : " failed, row kept");
  } else if (!p.open_after) {
    // The statement's failure ended the caller's transaction.
    if (ok) why << " OK with the transaction ended";
    if (marked || written) why << " ended, yet kept";
  } else {
    if (p.commit != Status::STATUS_OK) why << " COMMIT failed";
    if (!marked) why << " marker lost";
    if (ok != written) why << (ok ? " OK, row lost" : " failed, row kept");
  }
  const bool later_kept = p.tried_later && p.later == Status::STATUS_OK &&
                          p.open_after && p.commit == Status::STATUS_OK;
  if (later_kept != (probe.count(p.id + "l") != 0))
    why << " the later call's row kept or lost";
  if (p.follow_up != Status::STATUS_OK || p.open_at_end ||
      probe.count(p.id + "f") == 0)
    why << " follow-up failed, left open or lost";
  return why.str();
}

class Threads : public ::testing::TestWithParam<JournalCase> {};

TEST_P(Threads, objects_on_one_file_fail_alone) {
  if (sqlite3_compileoption_used("ENABLE_FTS3") == 0)
    LITEDB_CANNOT_TEST("SQLite is built without fts4");
  testsupport::TempDir dir;
  const std::string path = dir.file("test.db");
  {
    testsupport::Db maker(path);
    maker.exec(std::string("CREATE VIRTUAL TABLE ft4 USING fts4(body);"
                           "CREATE TABLE probe(x);") +
               GetParam().pragma);
  }
  const long long baseline = failing_alloc::live();
  std::vector<std::vector<Point>> points(kThreads);
  // A sanitizer's report would be captured with it and lost: the tsan
  // preset sends them to stdout.
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back(run_thread, path, i,
                           &points[static_cast<std::size_t>(i)]);
    for (std::thread &t : threads) t.join();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::set<std::string> bodies;
  std::set<std::string> probe;
  {
    testsupport::Db check(path);
    bodies = column(check, "SELECT body FROM ft4");
    probe = column(check, "SELECT x FROM probe");
    EXPECT_EQ(check.query("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite3_exec(check.get(),
                           "INSERT INTO ft4(ft4) VALUES('integrity-check')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(check.get());
  }
  EXPECT_EQ(failing_alloc::live(), baseline) << "allocations left";

  long long total = 0;
  long long unfinished = 0;
  long long failures = 0;
  std::vector<std::string> faults;
  std::map<std::string, long long> by_reason;
  for (const std::vector<Point> &thread : points) {
    for (const Point &p : thread) {
      ++total;
      if (p.inside ? p.tried_later && p.later == Status::STATUS_DB_ERR_STEP
                   : p.open_after)
        ++unfinished;
      for (const Status s : {p.status, p.later, p.commit, p.follow_up})
        failures += s != Status::STATUS_OK ? 1 : 0;
      const std::string why = broken(p, bodies, probe);
      if (!why.empty()) {
        faults.push_back(p.id + ":" + why);
        ++by_reason[why];
      }
    }
  }
  std::string examples;
  for (const auto &[why, count] : by_reason)
    examples += "\n " + why + ": " + std::to_string(count);
  for (std::size_t i = 0; i < faults.size() && i < 5; ++i)
    examples += "\n  " + faults[i];
  EXPECT_TRUE(faults.empty())
      << faults.size() << " of " << total << " points broken:" << examples;
  // Every failure says so on stderr, a line each.
  long long lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, failures);
  EXPECT_GT(unfinished, 0)
      << "no thread left a guard unfinished: the record was not driven";
}

INSTANTIATE_TEST_SUITE_P(Journals, Threads, ::testing::ValuesIn(kJournalCases),
                         testsupport::CaseName());

}  // namespace

int main(int argc, char **argv) {
  if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK ||
      failing_alloc::install() != SQLITE_OK ||
      failing_vfs::install() != SQLITE_OK) {
    std::fputs(
        "cannot set SQLite up in multi-thread mode with the failing "
        "allocator and VFS\n",
        stderr);
    return 1;
  }
  // Thousands of commits, no durability tested.
  failing_vfs::skip_syncs(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
