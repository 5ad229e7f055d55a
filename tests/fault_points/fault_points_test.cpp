// SPDX-License-Identifier: MIT
//
// Every allocation and every I/O call of a call failing in turn, as SQLite's
// own malloc and ioerr tests do it: for each kind of statement, with a
// rollback journal and in WAL, outside and inside a caller's transaction,
// the Nth allocation (or VFS call) fails, once or from there on, for
// N = 1, 2, ... until a run no longer reaches N. The statement is the first
// on its connection (a full-text table's module connects while it
// compiles) but where a kind warms the connection up. Each point starts
// from a fresh copy of a small database, and with the fault off again
// checks what the call left: its result and its line on stderr, the
// transaction, what the file holds (and, where the result is OK, what
// another connection reads at once), the handle still working, and every
// allocation given back once everything is closed. litedb_open and the
// destructor are swept the same way. This file holds the cases; sweep.h
// the machinery.
//
// With LITEDB_FAULT_REPORT set, each sweep also runs on a plain connection
// (sqlite3_exec of the same text, the same database) and the binary ends
// with a table of how many points break each check, litedb's beside the
// plain connection's.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "connection_state.h"
#include "failing_alloc.h"
#include "failing_vfs.h"
#include "print_status.h"
#include "support.h"
#include "sweep.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testsupport::TempDir;

namespace fault_points {
namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

// A user function that calls back into the same handle from inside the
// step, with a text that would change a setting if it ran.
constexpr const char *kNestedSql = "PRAGMA cache_size=77";
struct Reentry {
  Subject *subject = nullptr;
  int calls = 0;
  Status inner = Status::STATUS_OK;
};
void reenter(sqlite3_context *ctx, int /*argc*/, sqlite3_value ** /*argv*/) {
  auto *const r = static_cast<Reentry *>(sqlite3_user_data(ctx));
  ++r->calls;
  r->inner = r->subject->exec(kNestedSql);
  sqlite3_result_int(ctx, 1);
}

// What a kind of statement is owed beyond its result.
enum class Trait {
  none,
  keeps,      // a failed step keeps what a plain connection keeps (OR FAIL)
  reentrant,  // it runs reenter()
};

struct Kind {
  const char *name = "";
  const char *prime = "";  // what another connection made of the database
  const char *sql = "";
  const char *setting = nullptr;        // a valued pragma, read back by name
  const char *value = nullptr;          // as it reads once in effect
  Status expected = Status::STATUS_OK;  // without a fault
  Trait trait = Trait::none;
  // What the connection runs first, with the fault off: a statement that
  // connects the table's module, so the swept one meets it connected. Null:
  // the swept statement is the first on its connection (inside, the first
  // after BEGIN and the marker), and a module connects in its compile.
  const char *warm_up = nullptr;
  // The compile option of the module its table is made with, or null.
  const char *module = nullptr;
};

constexpr const char *kRows =
    "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2), (3);";
// One segment per insert: optimize has three to merge.
constexpr const char *kSegments =
    "CREATE VIRTUAL TABLE f USING fts4(a); INSERT INTO f VALUES('alpha "
    "beta'); INSERT INTO f VALUES('beta gamma'); INSERT INTO f "
    "VALUES('gamma delta');";
constexpr const char *kFts4Table = "CREATE VIRTUAL TABLE ft4 USING fts4(body);";
constexpr const char *kFts4Insert =
    "INSERT INTO ft4(body) VALUES('alpha beta')";
// fts4 is fts3's module.
constexpr const char *kFts4 = "ENABLE_FTS3";
constexpr const char *kFts5 = "ENABLE_FTS5";
constexpr Status kOk = Status::STATUS_OK;
constexpr Status kStep = Status::STATUS_DB_ERR_STEP;
constexpr Status kPrepare = Status::STATUS_DB_ERR_PREPARE;

const Kind kKinds[] = {
    {"row", kRows, "SELECT x FROM t", nullptr, nullptr, kStep},
    {"no_row", kRows, "SELECT x FROM t WHERE x > 5", nullptr, nullptr, kOk},
    {"user_version", "", "PRAGMA user_version=7", "user_version", "7", kOk},
    {"cache_size", "", "PRAGMA cache_size=123", "cache_size", "123", kOk},
    // Pages free (one goes to the probe), each of which would come back as
    // a row.
    {"incremental_vacuum",
     "PRAGMA auto_vacuum=INCREMENTAL; CREATE TABLE v(x); "
     "INSERT INTO v VALUES(zeroblob(40000)); DELETE FROM v;",
     "PRAGMA incremental_vacuum", nullptr, nullptr, kStep},
    {"fts4_optimize", kSegments, "SELECT optimize(f) FROM f LIMIT 1", nullptr,
     nullptr, kStep, Trait::none, nullptr, kFts4},
    // A write to a full-text table: its terms are flushed when the
    // transaction commits, which the guard's RELEASE is where the table
    // connected in the compile.
    {"fts4_insert", kFts4Table, kFts4Insert, nullptr, nullptr, kOk, Trait::none,
     nullptr, kFts4},
    {"fts4_insert_warm", kFts4Table, kFts4Insert, nullptr, nullptr, kOk,
     Trait::none, "SELECT count(*) FROM ft4", kFts4},
    // OK promises the segment tables as the merge left them.
    {"fts4_optimize_command", kSegments, "INSERT INTO f(f) VALUES('optimize')",
     nullptr, nullptr, kOk, Trait::none, nullptr, kFts4},
    {"fts5_insert", "CREATE VIRTUAL TABLE ft5 USING fts5(body);",
     "INSERT INTO ft5(body) VALUES('alpha beta')", nullptr, nullptr, kOk,
     Trait::none, nullptr, kFts5},
    {"or_fail", "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1);",
     "INSERT OR FAIL INTO u VALUES(2), (3), (1)", nullptr, nullptr, kStep,
     Trait::keeps},
    {"refused_pragma", "CREATE TABLE t(x);", "PRAGMA synchronous=OFF; x",
     nullptr, nullptr, kPrepare},
    {"refused_second", "CREATE TABLE t(x);", "SELECT 1; CREATE TEMP TABLE z(a)",
     nullptr, nullptr, kPrepare},
    {"reentrant", "CREATE TABLE t(x);", "SELECT reenter()", nullptr, nullptr,
     kStep, Trait::reentrant},
};

enum class Context { outside, inside };

struct StatementCase {
  const char *name;
  const Kind *kind;
  Context context;
  const FaultMode *mode;
  const Journal *journal;
};

class StatementSweep : public SweepTest,
                       public ::testing::TestWithParam<StatementCase> {
 protected:
  void SetUp() override {
    if (kind().module != nullptr) LITEDB_NEEDS_SQLITE_OPTION(kind().module);
    start_from(kind().prime, *GetParam().journal);
    if (HasFatalFailure()) return;
    // What a plain connection makes of the statement without a fault: what
    // OK promises, and what a failed step may keep where the kind keeps.
    if (kind().expected == Status::STATUS_OK || kind().trait == Trait::keeps) {
      {
        PlainSubject plain(file_.path());
        ASSERT_EQ(plain.open(), Status::STATUS_OK);
        (void)plain.exec(kind().sql);
      }
      plain_content_ = content(Checker(file_.path()).get());
    }
  }

  const Kind &kind() const { return *GetParam().kind; }
  bool inside() const { return GetParam().context == Context::inside; }
  // The table's module connects while the statement compiles.
  bool connects_in_compile() const {
    return kind().module != nullptr && kind().warm_up == nullptr;
  }

  // The warm-up, then inside: BEGIN and the marker.
  void set_context(Subject &s) const {
    if (kind().warm_up != nullptr) {
      EXPECT_TRUE(run(s.handle(), kind().warm_up)) << kind().warm_up;
    }
    if (!inside()) return;
    EXPECT_EQ(s.exec("BEGIN"), Status::STATUS_OK);
    EXPECT_EQ(s.exec(kMarkerSql), Status::STATUS_OK);
  }

  // What a subject reads back before the call, taken on another fresh
  // subject of its kind: so that the swept call still meets a connection
  // that has read nothing, its schema included.
  struct Before {
    std::string fingerprint;
    std::string setting;
    std::string cache_size;
  };
  Before before(bool plain) {
    file_.lay();
    Before b;
    auto s = make_subject(plain, file_.path());
    EXPECT_EQ(s->open(), Status::STATUS_OK);
    set_context(*s);
    b.fingerprint = connection_state::fingerprint(s->handle());
    if (kind().setting != nullptr)
      b.setting = rows(s->handle(), std::string("PRAGMA ") + kind().setting);
    b.cache_size = rows(s->handle(), "PRAGMA cache_size");
    return b;
  }

  // What a point's call left on its connection.
  struct After {
    Status status = Status::STATUS_OK;
    bool hit = false;    // the fault was reached
    bool ended = false;  // inside: the caller's transaction is gone
  };

  // The call with the Nth allocation or VFS call failing, and the checks on
  // its own connection; the file is checked after it has closed.
  After call(Subject &s, long long n, const Before &b, Findings &f) const {
    const FaultMode &mode = *GetParam().mode;
    const Kind &k = kind();
    After a;
    sqlite3 *const h = s.handle();
    Reentry re{&s};
    if (k.trait == Trait::reentrant) {
      EXPECT_EQ(sqlite3_create_function(h, "reenter", 0, SQLITE_UTF8, &re,
                                        reenter, nullptr, nullptr),
                SQLITE_OK);
    }
    set_context(s);
    const std::string bytes = file_.bytes();

    if (s.speaks()) CaptureStderr();
    arm(mode, n);
    a.status = s.exec(k.sql);
    disarm();
    const std::string err = s.speaks() ? GetCapturedStderr() : "";
    a.hit = reached(mode);
    const bool autocommit = sqlite3_get_autocommit(h) != 0;
    const std::string got = status_name(a.status);

    // Where no fault was reached, exactly the result without one; else any
    // failure but STEP for a text to refuse, and OK only where it is due.
    const bool prepare = a.status == Status::STATUS_DB_ERR_PREPARE;
    const bool step = a.status == Status::STATUS_DB_ERR_STEP;
    f.check(!a.hit ? a.status == k.expected
                   : prepare || (k.expected != Status::STATUS_DB_ERR_PREPARE &&
                                 (step || (a.status == Status::STATUS_OK &&
                                           k.expected == Status::STATUS_OK))),
            kStatus, got);
    if (s.speaks()) {
      const std::string nested =
          re.calls > 0 ? testsupport::kPrepareFailed : "";
      f.check(err == nested + testsupport::stderr_line(a.status), kStderr,
              err.empty() ? "none" : err.substr(0, err.size() - 1));
    }

    // A module's own statement that fails in the compile (fts5 reads its
    // config) ends the caller's transaction by SQLite's rule for running
    // out of memory or an I/O error, as a plain connection's prepare does:
    // autocommit shows it.
    const bool ended_in_compile =
        inside() && autocommit && prepare && connects_in_compile();
    if (k.expected == Status::STATUS_DB_ERR_PREPARE || prepare) {
      f.check(connection_state::fingerprint(h) ==
                  (ended_in_compile ? ended(b.fingerprint) : b.fingerprint),
              kRan, "connection");
      f.check(file_.bytes() == bytes, kRan, "file");
    }
    if (k.setting != nullptr) {
      const std::string now = rows(h, std::string("PRAGMA ") + k.setting);
      if (a.status == Status::STATUS_OK)
        f.check(now == k.value, kSetting, "OK, reads " + now);
      if (prepare) f.check(now == b.setting, kSetting, "PREPARE, reads " + now);
    }
    if (re.calls > 0) {
      f.check(re.inner == Status::STATUS_DB_ERR_PREPARE, kReentry,
              std::string("nested ") + status_name(re.inner));
      f.check(rows(h, "PRAGMA cache_size") == b.cache_size, kReentry,
              "nested ran");
    }
    // OK is a commit another connection reads at once.
    if (!inside() && a.status == Status::STATUS_OK) check_seen(a, false, f);

    // A sticky allocation failure may leave the guard pending, as undoing
    // it needs memory; the next call must finish it first.
    const bool pending = !mode.vfs && mode.sticky && step;
    a.ended = inside() && autocommit;
    if (!inside()) {
      f.check(autocommit || pending, kTransaction, "left open");
    } else if (a.ended) {
      f.check(step || ended_in_compile, kTransaction, "ended by " + got);
    } else {
      if (!pending)
        f.check(!run(h, "RELEASE litedb_row_guard"), kTransaction,
                "savepoint left");
      const Status commit = s.exec("COMMIT");
      f.check(commit == Status::STATUS_OK, kCommit,
              std::string("COMMIT ") + status_name(commit));
      if (commit == Status::STATUS_OK) check_seen(a, true, f);
    }
    const Status follow = s.exec(kFollowUpSql);
    f.check(follow == Status::STATUS_OK, kFollowUp,
            std::string(status_name(follow)) + ", " + sqlite3_errmsg(h));
    f.check(sqlite3_get_autocommit(h) != 0, kFollowUp, "left open");
    return a;
  }

  // What the file may hold after the call, as its result promises: the
  // statement's change where it is OK, else none of it, but where SQLite
  // keeps some.
  bool promised(Status status, const std::string &now) const {
    if (status == Status::STATUS_OK) return now == plain_content_;
    const bool step = status == Status::STATUS_DB_ERR_STEP;
    const bool keeps = step && kind().trait == Trait::keeps;
    // SQLite reports an I/O error that comes after its commit point (in
    // the unlock, or the file's phase-two commit) for a change that is
    // committed, as a plain connection does.
    const bool committed_anyway = step && GetParam().mode->vfs && !inside() &&
                                  kind().expected == Status::STATUS_OK;
    return now == template_content_ ||
           ((keeps || committed_anyway) && now == plain_content_);
  }
  std::string what_differs(Status status, const std::string &now) const {
    return first_difference(
        now, status == Status::STATUS_OK ? plain_content_ : template_content_);
  }

  // A connection opened right after a commit (the call's own outside, the
  // caller's COMMIT inside) reads what the call promised, and the marker.
  void check_seen(const After &a, bool marker, Findings &f) const {
    const Checker c(file_.path());
    const std::string now = content(c.get());
    f.check(promised(a.status, now), kSeen, what_differs(a.status, now));
    if (marker)
      f.check(rows(c.get(), "SELECT x FROM probe") == "marker", kSeen,
              "marker not seen");
  }

  // A fingerprint taken inside a transaction, as it reads once SQLite has
  // ended it.
  static std::string ended(std::string fingerprint) {
    const std::string open = "\nautocommit=0\n";
    const std::size_t at = fingerprint.find(open);
    if (at != std::string::npos)
      fingerprint.replace(at, open.size(), "\nautocommit=1\n");
    return fingerprint;
  }

  void before_sweep(bool plain) override { before_ = before(plain); }

  bool point(bool plain, long long n, Tally &t) override {
    const Before &b = before_;
    file_.lay();
    const long long baseline = failing_alloc::live();
    Findings f;
    After a;
    {
      auto s = make_subject(plain, file_.path());
      if (s->open() != Status::STATUS_OK) {
        ADD_FAILURE() << "open without a fault failed";
        return false;
      }
      a = call(*s, n, b, f);
      s->close();
    }
    {
      Checker c(file_.path());
      const std::string now = content(c.get());
      const std::string probe = rows(c.get(), "SELECT x FROM probe");
      const bool marked = probe.find("marker") != std::string::npos;
      if (a.ended) {
        // None of the caller's transaction, and none of the statement.
        f.check(!marked, kEndedKept, "marker");
        f.check(now == template_content_, kEndedKept,
                first_difference(now, template_content_));
      } else {
        f.check(promised(a.status, now), kContent, what_differs(a.status, now));
        if (inside()) f.check(marked, kCommit, "marker lost");
      }
      f.check(probe.find("after") != std::string::npos, kFollowUp, "not seen");
      check_integrity(c.get(), f);
    }
    check_no_leak(baseline, f);
    f.into(t, where(n, *GetParam().mode, a.status));
    return a.hit;
  }

  Before before_;
  std::string plain_content_;
};

TEST_P(StatementSweep, every_point_leaves_what_its_result_promises) {
  sweep_and_compare(GetParam().name);
}

// Named <kind>[_wal]_<context>_<mode>.
std::vector<StatementCase> statement_cases() {
  static std::vector<std::string> names;
  std::vector<StatementCase> cases;
  names.reserve(std::size(kKinds) * std::size(kJournals) * 2 *
                std::size(kModes));
  for (const Kind &k : kKinds) {
    for (const Journal &j : kJournals) {
      for (const Context c : {Context::outside, Context::inside}) {
        for (const FaultMode &m : kModes) {
          names.push_back(
              std::string(k.name) +
              (&j == &kJournals[0] ? "" : "_" + std::string(j.name)) +
              (c == Context::inside ? "_inside_" : "_outside_") + m.name);
          cases.push_back({names.back().c_str(), &k, c, &m, &j});
        }
      }
    }
  }
  return cases;
}

// Where every allocation from some point on fails inside the caller's
// transaction, SQLite refuses even the guard's ROLLBACK TO: the guard is
// left unfinished, its savepoint open. Until it is undone every later call
// runs nothing and fails its step (without the record, the later call
// would compile and fail its prepare), and destroying the object rolls it
// back with the connection. (Outside a transaction the guard's ROLLBACK is
// compiled before the step.)
class UnfinishedGuard : public FaultFile, public ::testing::Test {};

TEST_F(UnfinishedGuard, later_calls_run_nothing_and_destruction_rolls_back) {
  start_from(kRows);
  if (HasFatalFailure()) return;
  bool found = false;
  for (long long n = 1; n <= kMostPoints && !found; ++n) {
    file_.lay();
    const long long baseline = failing_alloc::live();
    {
      std::string name = file_.path();
      litedb db(name);
      ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
      // Lookaside memory (which Debian's SQLite is built without) would
      // serve the ROLLBACK TO's small allocations past any point.
      ASSERT_EQ(sqlite3_db_config(db.get_db_handler(),
                                  SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0),
                SQLITE_OK);
      ASSERT_EQ(db.exec_sql("BEGIN"), Status::STATUS_OK);
      CaptureStderr();
      failing_alloc::arm(n, true);
      const Status first = db.exec_sql("SELECT x FROM t");
      const Status later = first == Status::STATUS_DB_ERR_STEP
                               ? db.exec_sql(kFollowUpSql)
                               : first;
      failing_alloc::disarm();
      const std::string err = GetCapturedStderr();
      if (failing_alloc::failed() == 0) break;  // no allocation failed
      if (later != Status::STATUS_DB_ERR_STEP) continue;
      found = true;
      SCOPED_TRACE("N=" + std::to_string(n));
      EXPECT_EQ(first, Status::STATUS_DB_ERR_STEP);
      EXPECT_EQ(later, Status::STATUS_DB_ERR_STEP);
      EXPECT_EQ(err, std::string(testsupport::kStepFailed) +
                         testsupport::kStepFailed);
      EXPECT_EQ(sqlite3_get_autocommit(db.get_db_handler()), 0)
          << "the caller's transaction was ended";
    }
    {
      const Checker c(file_.path());
      EXPECT_EQ(rows(c.get(), "SELECT x FROM probe"), "")
          << "the later call ran";
      const std::string now = content(c.get());
      EXPECT_EQ(now, template_content_)
          << first_difference(now, template_content_);
      EXPECT_EQ(rows(c.get(), "PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(failing_alloc::live(), baseline) << "an allocation leaked";
  }
  EXPECT_TRUE(found) << "no point left the guard unfinished: the test shows "
                        "nothing";
  // The connection's record went with it: a new one runs at once.
  std::string name = file_.path();
  litedb again(name);
  ASSERT_EQ(again.litedb_open(), Status::STATUS_OK);
  EXPECT_EQ(again.exec_sql(kFollowUpSql), Status::STATUS_OK);
}

// A sweep ends where a run no longer reaches the fault, so a fault that
// never reached SQLite would pass every sweep, each with one point.
TEST(FaultInjection, reaches_exec_sql_in_every_mode) {
  TempDir dir;
  Fresh file(dir);
  file.make(kRows, kJournals[0]);
  if (::testing::Test::HasFatalFailure()) return;
  for (const FaultMode &m : kModes) {
    file.lay();
    ClassSubject s(file.path());
    ASSERT_EQ(s.open(), Status::STATUS_OK);
    CaptureStderr();
    arm(m, 1);
    const Status status = s.exec("SELECT x FROM t WHERE x > 5");
    disarm();
    EXPECT_EQ(GetCapturedStderr(), testsupport::stderr_line(status)) << m.name;
    EXPECT_TRUE(reached(m)) << m.name;
    EXPECT_NE(status, Status::STATUS_OK) << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementSweep,
                         ::testing::ValuesIn(statement_cases()),
                         testsupport::CaseName());

// litedb_open with the Nth allocation or VFS call failing: it opens, or
// it fails and leaves the object closed for a retry that works.
class OpenSweep : public SweepTest, public ::testing::TestWithParam<FaultMode> {
 protected:
  void SetUp() override { start_from(kRows); }

  bool point(bool plain, long long n, Tally &t) override {
    const FaultMode &mode = GetParam();
    file_.lay();
    const long long baseline = failing_alloc::live();
    Findings f;
    bool hit = false;
    Status status = Status::STATUS_OK;
    {
      auto s = make_subject(plain, file_.path());
      arm(mode, n);
      status = s->open();
      disarm();
      hit = reached(mode);
      f.check(status == Status::STATUS_OK ||
                  (hit && status == Status::STATUS_INNER_ERR),
              kStatus, status_name(status));
      if (status != Status::STATUS_OK) {
        f.check(s->handle() == nullptr, kClosed, "handle left");
        if (s->speaks()) CaptureStderr();
        const Status refused = s->exec(kFollowUpSql);
        const std::string err = s->speaks() ? GetCapturedStderr() : "";
        f.check(refused == Status::STATUS_DB_DB_NOT_OPEN && err.empty(),
                kClosed, status_name(refused));
        const Status retry = s->open();
        f.check(retry == Status::STATUS_OK, kFollowUp,
                std::string("retry ") + status_name(retry));
      }
      const Status follow = s->exec(kFollowUpSql);
      f.check(follow == Status::STATUS_OK, kFollowUp, status_name(follow));
    }
    {
      Checker c(file_.path());
      const std::string now = content(c.get());
      f.check(now == template_content_, kContent,
              first_difference(now, template_content_));
      f.check(rows(c.get(), "SELECT x FROM probe") == "after", kFollowUp,
              "not seen");
      check_integrity(c.get(), f);
    }
    check_no_leak(baseline, f);
    f.into(t, where(n, mode, status));
    return hit;
  }
};

TEST_P(OpenSweep, opens_or_stays_closed_for_a_retry) {
  sweep_and_compare(std::string("open_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Open, OpenSweep, ::testing::ValuesIn(kModes),
                         testsupport::CaseName());

// The destructor with the Nth VFS call failing: the connection is gone
// for good, its locks with it, and a transaction it had open is not in
// the file.
struct CloseCase {
  const char *name;
  Context context;
  const FaultMode *mode;
  const Journal *journal;
};

class CloseSweep : public SweepTest,
                   public ::testing::TestWithParam<CloseCase> {
 protected:
  // In WAL the last connection to close checkpoints and deletes the WAL.
  void SetUp() override { start_from(kRows, *GetParam().journal); }

  bool point(bool plain, long long n, Tally &t) override {
    const FaultMode &mode = *GetParam().mode;
    file_.lay();
    const long long baseline = failing_alloc::live();
    Findings f;
    bool hit = false;
    {
      auto s = make_subject(plain, file_.path());
      EXPECT_EQ(s->open(), Status::STATUS_OK);
      // A connection that has read the schema and, inside, holds a write.
      EXPECT_EQ(s->exec("SELECT x FROM t WHERE x > 5"), Status::STATUS_OK);
      if (GetParam().context == Context::inside) {
        EXPECT_EQ(s->exec("BEGIN"), Status::STATUS_OK);
        EXPECT_EQ(s->exec(kMarkerSql), Status::STATUS_OK);
        EXPECT_EQ(s->exec("INSERT INTO t SELECT x + 3 FROM t"),
                  Status::STATUS_OK);
      }
      arm(mode, n);
      s->close();
      disarm();
      hit = reached(mode);
    }
    {
      Checker c(file_.path());
      const std::string now = content(c.get());
      f.check(now == template_content_, kEndedKept,
              first_difference(now, template_content_));
      f.check(rows(c.get(), "SELECT x FROM probe").empty(), kEndedKept,
              "marker");
      f.check(run(c.get(),
                  "BEGIN IMMEDIATE; INSERT INTO probe VALUES('after'); "
                  "COMMIT"),
              kFollowUp, sqlite3_errmsg(c.get()));
      check_integrity(c.get(), f);
    }
    check_no_leak(baseline, f);
    f.into(t, where(n, mode, Status::STATUS_OK));
    return hit;
  }
};

TEST_P(CloseSweep, the_connection_goes_and_takes_its_transaction) {
  sweep_and_compare(std::string("close_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Close, CloseSweep,
    ::testing::Values(CloseCase{"outside_vfs_once", Context::outside,
                                &kModes[2], &kJournals[0]},
                      CloseCase{"outside_vfs_from_n", Context::outside,
                                &kModes[3], &kJournals[0]},
                      CloseCase{"inside_vfs_once", Context::inside, &kModes[2],
                                &kJournals[0]},
                      CloseCase{"inside_vfs_from_n", Context::inside,
                                &kModes[3], &kJournals[0]},
                      CloseCase{"wal_outside_vfs_once", Context::outside,
                                &kModes[2], &kJournals[1]},
                      CloseCase{"wal_outside_vfs_from_n", Context::outside,
                                &kModes[3], &kJournals[1]},
                      CloseCase{"wal_inside_vfs_once", Context::inside,
                                &kModes[2], &kJournals[1]},
                      CloseCase{"wal_inside_vfs_from_n", Context::inside,
                                &kModes[3], &kJournals[1]}),
    testsupport::CaseName());

}  // namespace
}  // namespace fault_points

// Its own main: SQLite takes its allocator only before it initialises, so
// the failing one goes in before anything else calls SQLite.
int main(int argc, char **argv) {
  if (failing_alloc::install() != SQLITE_OK ||
      failing_vfs::install() != SQLITE_OK) {
    std::fputs("cannot install the failing allocator and VFS\n", stderr);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (fault_points::report_mode()) {
    std::printf(
        "\npoints broken per check, litedb/plain connection (points = runs "
        "swept, the last without a fault):\n");
    for (const std::string &row : fault_points::report_rows())
      std::printf("%s\n", row.c_str());
  }
  return result;
}
