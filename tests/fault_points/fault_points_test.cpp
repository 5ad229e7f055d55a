// SPDX-License-Identifier: MIT
//
// Every allocation and every I/O call of a call failing in turn, as SQLite's
// own malloc and ioerr tests do it: for each kind of statement, outside and
// inside a caller's transaction, the Nth allocation (or VFS call) fails,
// once or from there on, for N = 1, 2, ... until a run no longer reaches N.
// Each point starts from a fresh copy of a small database, and with the
// fault off again checks what the call left: its result and its line on
// stderr, the transaction, what the file holds, the handle still working,
// and every allocation given back once everything is closed. litedb_open
// and the destructor are swept the same way.
//
// With LITEDB_FAULT_REPORT set, each sweep also runs on a plain connection
// (sqlite3_exec of the same text, the same database) and the binary ends
// with a table of how many points break each check, litedb's beside the
// plain connection's.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "connection_state.h"
#include "failing_alloc.h"
#include "failing_vfs.h"
#include "print_status.h"
#include "support.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testsupport::TempDir;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

struct FaultMode {
  const char *name;
  bool vfs;     // else the allocator
  bool sticky;  // every call from the Nth on, else the Nth alone
};
constexpr FaultMode kModes[] = {{"alloc_once", false, false},
                                {"alloc_from_n", false, true},
                                {"vfs_once", true, false},
                                {"vfs_from_n", true, true}};

void arm(const FaultMode &m, long long n) {
  if (m.vfs) {
    failing_vfs::arm(n, m.sticky);
  } else {
    failing_alloc::arm(n, m.sticky);
  }
}
void disarm() {
  failing_alloc::disarm();
  failing_vfs::disarm();
}
bool reached(const FaultMode &m) {
  return (m.vfs ? failing_vfs::failed() : failing_alloc::failed()) > 0;
}

// What each point is checked for; a sweep counts the points breaking each.
enum Check : unsigned {
  kStatus,       // a result the call may not give (exactly the expected one
                 // where no fault was reached)
  kStderr,       // the line on stderr does not match the result
  kClosed,       // a failed open left a handle, or exec_sql then did more
                 // than answer NOT_OPEN
  kTransaction,  // outside: autocommit left off; inside: a savepoint of
                 // litedb's left, or the caller's transaction ended by a
                 // call that did not fail its step
  kEndedKept,    // the caller's transaction was ended, yet some of it (or
                 // of the statement) is in the file
  kCommit,       // the caller's COMMIT failed, or did not commit the marker
  kRan,          // a refused text (or any PREPARE) changed the connection
                 // or the file
  kSetting,      // a valued pragma: OK without effect, PREPARE with it
  kReentry,      // the nested call was not refused, or it ran
  kFollowUp,     // the next INSERT failed, did not commit, or is not seen
  kContent,      // the file holds other than what the result promises
  kIntegrity,    // PRAGMA integrity_check is not ok
  kLeak,         // allocations left once every connection is closed
  kCheckCount,
};
constexpr const char *kCheckNames[kCheckCount] = {
    "status",  "stderr",    "closed",  "transaction", "ended_kept",
    "commit",  "ran",       "setting", "reentry",     "follow_up",
    "content", "integrity", "leak"};

// The points of one sweep: how many, how many break each check, and the
// first few that broke something, described.
struct Tally {
  long long points = 0;
  long long broken[kCheckCount] = {};
  std::vector<std::string> examples;
};

// What one point found: the checks it broke, each with a word of why.
class Findings {
 public:
  void add(Check c, const std::string &why) {
    if ((mask_ & (1U << c)) == 0U) {
      mask_ |= 1U << c;
      text_ += std::string(" ") + kCheckNames[c] + "(" + why + ")";
    }
  }
  void check(bool ok, Check c, const std::string &why) {
    if (!ok) add(c, why);
  }
  void into(Tally &t, const std::string &where) const {
    ++t.points;
    for (unsigned c = 0; c < kCheckCount; ++c) {
      if ((mask_ & (1U << c)) != 0U) ++t.broken[c];
    }
    if (mask_ != 0U && t.examples.size() < 3)
      t.examples.push_back(where + text_);
  }

 private:
  unsigned mask_ = 0;
  std::string text_;
};

// A point as its report names it: N, the VFS method made to fail first,
// the result.
std::string where(long long n, const FaultMode &m, Status s) {
  std::string w = "N=" + std::to_string(n);
  const std::string method = m.vfs ? failing_vfs::first_failure() : "";
  if (!method.empty()) w += " " + method;
  return w + " " + status_name(s) + ":";
}

bool run(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string rows(sqlite3 *db, const std::string &sql) {
  return connection_state::rows(db, sql.c_str());
}

// What the file holds, as another connection reads it: every ordinary table
// but the probe (the caller's marker and the follow-up row, checked on their
// own), and the header's counts.
std::string content(sqlite3 *db) {
  std::string names;
  std::string error;
  connection_state::read_rows(
      db,
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name <> "
      "'probe' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
      &names, &error);
  std::string out = error.empty() ? "" : "error: " + error + '\n';
  std::istringstream in(names);
  for (std::string table; std::getline(in, table, ',');)
    out += table + "=" + rows(db, "SELECT * FROM \"" + table + "\"") + '\n';
  for (const char *pragma : {"user_version", "freelist_count", "page_count"})
    out += std::string(pragma) + "=" +
           rows(db, std::string("PRAGMA ") + pragma) + '\n';
  return out;
}

// A connection of the checks' own, opened and closed with the fault off, on
// a file that must be there.
class Checker : public testsupport::Db {
 public:
  explicit Checker(const std::string &path) : Db(path, SQLITE_OPEN_READWRITE) {}
};

// What every point checks last: the file passes integrity_check, and,
// once every connection is closed, every allocation since baseline is
// given back.
void check_integrity(sqlite3 *db, Findings &f) {
  const std::string check = rows(db, "PRAGMA integrity_check");
  f.check(check == "ok", kIntegrity, check);
}
void check_no_leak(long long baseline, Findings &f) {
  f.check(failing_alloc::live() == baseline, kLeak,
          std::to_string(failing_alloc::live() - baseline) + " blocks");
}

// The first line of `now` that `want` does not have, to say what differs.
std::string first_difference(const std::string &now, const std::string &want) {
  std::istringstream in(now);
  for (std::string line; std::getline(in, line);) {
    if (want.find(line + '\n') == std::string::npos) return line;
  }
  return "lines missing";
}

// What the calls go through: a litedb, or a plain connection doing what a
// caller without it would. Made closed; open() opens, close() destroys.
class Subject {
 public:
  Subject() = default;
  virtual ~Subject() = default;
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;
  virtual Status open() = 0;
  // Null when closed.
  virtual sqlite3 *handle() = 0;
  virtual Status exec(const std::string &sql) = 0;
  virtual void close() = 0;
  // Whether results come with exec_sql's lines on stderr.
  virtual bool speaks() const = 0;
};

class ClassSubject : public Subject {
 public:
  explicit ClassSubject(std::string path)
      : db_(std::make_unique<litedb>(path)) {}
  Status open() override { return db_->litedb_open(); }
  sqlite3 *handle() override { return db_->get_db_handler(); }
  Status exec(const std::string &sql) override { return db_->exec_sql(sql); }
  void close() override { db_.reset(); }
  bool speaks() const override { return true; }

 private:
  std::unique_ptr<litedb> db_;
};

// sqlite3_exec's result read as exec_sql's: a failure or a row is STEP (a
// plain connection cannot tell a refused text from a failed step). A failed
// open closes the handle SQLite hands back, as a careful caller does.
class PlainSubject : public Subject {
 public:
  explicit PlainSubject(std::string path) : path_(std::move(path)) {}
  ~PlainSubject() override { PlainSubject::close(); }
  PlainSubject(const PlainSubject &) = delete;
  PlainSubject &operator=(const PlainSubject &) = delete;
  Status open() override {
    if (db_ != nullptr) return Status::STATUS_OK;
    if (sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) == SQLITE_OK)
      return Status::STATUS_OK;
    close();
    return Status::STATUS_INNER_ERR;
  }
  sqlite3 *handle() override { return db_; }
  Status exec(const std::string &sql) override {
    if (db_ == nullptr) return Status::STATUS_DB_DB_NOT_OPEN;
    int seen = 0;
    const int rc = sqlite3_exec(db_, sql.c_str(), count_row, &seen, nullptr);
    return rc == SQLITE_OK && seen == 0 ? Status::STATUS_OK
                                        : Status::STATUS_DB_ERR_STEP;
  }
  void close() override {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  bool speaks() const override { return false; }

 private:
  static int count_row(void *seen, int /*columns*/, char ** /*values*/,
                       char ** /*names*/) {
    ++*static_cast<int *>(seen);
    return 0;
  }
  std::string path_;
  sqlite3 *db_ = nullptr;
};

std::unique_ptr<Subject> make_subject(bool plain, const std::string &path) {
  if (plain) return std::make_unique<PlainSubject>(path);
  return std::make_unique<ClassSubject>(path);
}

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

// Every database holds probe(x), where the caller's marker and the
// follow-up row go.
constexpr const char *kProbe = "CREATE TABLE probe(x);";
constexpr const char *kMarkerSql = "INSERT INTO probe VALUES('marker')";
constexpr const char *kFollowUpSql = "INSERT INTO probe VALUES('after')";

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
  const char *option = nullptr;  // of SQLite's build, that it needs
};

constexpr const char *kRows =
    "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2), (3);";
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
    // One segment per insert: optimize has three to merge.
    {"fts4_optimize",
     "CREATE VIRTUAL TABLE f USING fts4(a); INSERT INTO f VALUES('alpha "
     "beta'); INSERT INTO f VALUES('beta gamma'); INSERT INTO f "
     "VALUES('gamma delta');",
     "SELECT optimize(f) FROM f LIMIT 1", nullptr, nullptr, kStep, Trait::none,
     "ENABLE_FTS3"},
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

// The reports of every sweep, printed at the end in report mode.
std::vector<std::string> &report_rows() {
  static std::vector<std::string> rows;
  return rows;
}
bool report_mode() { return std::getenv("LITEDB_FAULT_REPORT") != nullptr; }

void report(const std::string &name, const Tally &mine, const Tally &plain) {
  std::string row = name + " points=" + std::to_string(mine.points) + "/" +
                    std::to_string(plain.points);
  for (unsigned c = 0; c < kCheckCount; ++c) {
    if (mine.broken[c] != 0 || plain.broken[c] != 0)
      row += std::string(" ") + kCheckNames[c] + "=" +
             std::to_string(mine.broken[c]) + "/" +
             std::to_string(plain.broken[c]);
  }
  for (const std::string &e : mine.examples) row += "\n    " + e;
  for (const std::string &e : plain.examples) row += "\n    plain " + e;
  report_rows().push_back(row);
}

// Fails the test for every check some point broke, with the first points
// that broke one.
void expect_clean(const Tally &t) {
  std::string broken;
  for (unsigned c = 0; c < kCheckCount; ++c) {
    if (t.broken[c] != 0)
      broken +=
          std::string(" ") + kCheckNames[c] + "=" + std::to_string(t.broken[c]);
  }
  std::string examples;
  for (const std::string &e : t.examples) examples += "\n  " + e;
  EXPECT_TRUE(broken.empty())
      << "of " << t.points << " points, broken:" << broken << examples;
}

// A sweep has no fixed end, but one that never stops is a fault of its own.
constexpr long long kMostPoints = 200000;

// The database file of a test, laid anew from its image before each point.
class Fresh {
 public:
  explicit Fresh(const TempDir &dir) : path_(dir.file("test.db")) {}
  const std::string &path() const { return path_; }
  // The image: what a plain connection makes of the prime and kProbe (in
  // that order: auto_vacuum is set before the first table).
  void make(const std::string &prime) {
    std::remove(path_.c_str());
    const std::string sql = prime + kProbe;
    {
      PlainSubject maker(path_);
      ASSERT_EQ(maker.open(), Status::STATUS_OK);
      ASSERT_TRUE(run(maker.handle(), sql.c_str())) << sql;
    }
    image_ = testsupport::read_file(path_);
    ASSERT_FALSE(image_.empty());
  }
  // Between points: the image again, and no journal left from the last.
  // A new file, not the old one rewritten: a connection that an earlier
  // point leaked keeps its locks on the old one, out of this point's way.
  void lay() const {
    std::remove((path_ + "-journal").c_str());
    std::remove(path_.c_str());
    testsupport::write_file(path_, image_);
  }

 private:
  std::string path_;
  std::string image_;
};

// Each test its own directory and database; syncs skipped, as the sweeps
// commit thousands of times and test no durability.
class SweepTest {
 protected:
  SweepTest() { failing_vfs::skip_syncs(true); }
  ~SweepTest() { failing_vfs::skip_syncs(false); }
  SweepTest(const SweepTest &) = delete;
  SweepTest &operator=(const SweepTest &) = delete;

  // The sweep on the class, which fails the test for what a point broke,
  // and in report mode the same sweep on a plain connection, for the table.
  template <typename SweepWith>
  static void sweep_and_compare(const std::string &name, SweepWith sweep_with) {
    const Tally mine = sweep_with(false);
    expect_clean(mine);
    if (report_mode()) report(name, mine, sweep_with(true));
  }

  // Runs point(n) for n = 1, 2, ... until one no longer reaches the fault.
  template <typename Point>
  static Tally sweep(Point point) {
    Tally t;
    for (long long n = 1; n <= kMostPoints; ++n) {
      if (!point(n, t) || ::testing::Test::HasFatalFailure()) return t;
    }
    ADD_FAILURE() << "no end after " << kMostPoints << " points";
    return t;
  }

  // The database every point starts from, made of prime, and what it holds.
  void start_from(const std::string &prime) {
    file_.make(prime);
    if (::testing::Test::HasFatalFailure()) return;
    file_.lay();
    template_content_ = content(Checker(file_.path()).get());
  }

  TempDir dir_;
  Fresh file_{dir_};
  std::string template_content_;
};

struct StatementCase {
  const char *name;
  const Kind *kind;
  Context context;
  const FaultMode *mode;
};

class StatementSweep : public SweepTest,
                       public ::testing::TestWithParam<StatementCase> {
 protected:
  void SetUp() override {
    if (kind().option != nullptr) LITEDB_NEEDS_SQLITE_OPTION(kind().option);
    start_from(kind().prime);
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

  void set_context(Subject &s) const {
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
    const std::string bytes = testsupport::read_file(file_.path());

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

    if (k.expected == Status::STATUS_DB_ERR_PREPARE || prepare) {
      f.check(connection_state::fingerprint(h) == b.fingerprint, kRan,
              "connection");
      f.check(testsupport::read_file(file_.path()) == bytes, kRan, "file");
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

    // A sticky allocation failure may leave the guard pending, as undoing
    // it needs memory; the next call must finish it first.
    const bool pending = !mode.vfs && mode.sticky && step;
    a.ended = inside() && autocommit;
    if (!inside()) {
      f.check(autocommit || pending, kTransaction, "left open");
    } else if (a.ended) {
      f.check(step, kTransaction, "ended by " + got);
    } else {
      if (!pending)
        f.check(!run(h, "RELEASE litedb_row_guard"), kTransaction,
                "savepoint left");
      const Status commit = s.exec("COMMIT");
      f.check(commit == Status::STATUS_OK, kCommit,
              std::string("COMMIT ") + status_name(commit));
    }
    const Status follow = s.exec(kFollowUpSql);
    f.check(follow == Status::STATUS_OK, kFollowUp,
            std::string(status_name(follow)) + ", " + sqlite3_errmsg(h));
    f.check(sqlite3_get_autocommit(h) != 0, kFollowUp, "left open");
    return a;
  }

  // One point; false once the call no longer reaches the Nth (that run is
  // checked too).
  bool point(bool plain, long long n, const Before &b, Tally &t) {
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
        const bool ok = a.status == Status::STATUS_OK;
        const bool step = a.status == Status::STATUS_DB_ERR_STEP;
        const bool keeps = step && kind().trait == Trait::keeps;
        // SQLite reports an I/O error that comes after its commit point (in
        // the unlock, or the file's phase-two commit) for a change that is
        // committed, as a plain connection does.
        const bool committed_anyway = step && GetParam().mode->vfs &&
                                      !inside() &&
                                      kind().expected == Status::STATUS_OK;
        f.check(ok ? now == plain_content_
                   : now == template_content_ ||
                         ((keeps || committed_anyway) && now == plain_content_),
                kContent,
                first_difference(now, ok ? plain_content_ : template_content_));
        if (inside()) f.check(marked, kCommit, "marker lost");
      }
      f.check(probe.find("after") != std::string::npos, kFollowUp, "not seen");
      check_integrity(c.get(), f);
    }
    check_no_leak(baseline, f);
    f.into(t, where(n, *GetParam().mode, a.status));
    return a.hit;
  }

  Tally sweep_with(bool plain) {
    const Before b = before(plain);
    return sweep([&](long long n, Tally &t) { return point(plain, n, b, t); });
  }

  std::string plain_content_;
};

TEST_P(StatementSweep, every_point_leaves_what_its_result_promises) {
  sweep_and_compare(GetParam().name,
                    [this](bool plain) { return sweep_with(plain); });
}

std::vector<StatementCase> statement_cases() {
  static std::vector<std::string> names;
  std::vector<StatementCase> cases;
  names.reserve(std::size(kKinds) * 2 * std::size(kModes));
  for (const Kind &k : kKinds) {
    for (const Context c : {Context::outside, Context::inside}) {
      for (const FaultMode &m : kModes) {
        names.push_back(std::string(k.name) +
                        (c == Context::inside ? "_inside_" : "_outside_") +
                        m.name);
        cases.push_back({names.back().c_str(), &k, c, &m});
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
class UnfinishedGuard : public SweepTest, public ::testing::Test {};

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
  file.make(kRows);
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
struct OpenCase {
  const char *name;
  const FaultMode *mode;
};

class OpenSweep : public SweepTest, public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override { start_from(kRows); }

  bool point(bool plain, long long n, Tally &t) {
    const FaultMode &mode = *GetParam().mode;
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

  Tally sweep_with(bool plain) {
    return sweep([&](long long n, Tally &t) { return point(plain, n, t); });
  }
};

TEST_P(OpenSweep, opens_or_stays_closed_for_a_retry) {
  sweep_and_compare(std::string("open_") + GetParam().name,
                    [this](bool plain) { return sweep_with(plain); });
}

INSTANTIATE_TEST_SUITE_P(Open, OpenSweep,
                         ::testing::Values(OpenCase{kModes[0].name, &kModes[0]},
                                           OpenCase{kModes[1].name, &kModes[1]},
                                           OpenCase{kModes[2].name, &kModes[2]},
                                           OpenCase{kModes[3].name,
                                                    &kModes[3]}),
                         testsupport::CaseName());

// The destructor with the Nth VFS call failing: the connection is gone
// for good, its locks with it, and a transaction it had open is not in
// the file.
struct CloseCase {
  const char *name;
  Context context;
  const FaultMode *mode;
};

class CloseSweep : public SweepTest,
                   public ::testing::TestWithParam<CloseCase> {
 protected:
  void SetUp() override { start_from(kRows); }

  bool point(bool plain, long long n, Tally &t) {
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

  Tally sweep_with(bool plain) {
    return sweep([&](long long n, Tally &t) { return point(plain, n, t); });
  }
};

TEST_P(CloseSweep, the_connection_goes_and_takes_its_transaction) {
  sweep_and_compare(std::string("close_") + GetParam().name,
                    [this](bool plain) { return sweep_with(plain); });
}

INSTANTIATE_TEST_SUITE_P(
    Close, CloseSweep,
    ::testing::Values(
        CloseCase{"outside_vfs_once", Context::outside, &kModes[2]},
        CloseCase{"outside_vfs_from_n", Context::outside, &kModes[3]},
        CloseCase{"inside_vfs_once", Context::inside, &kModes[2]},
        CloseCase{"inside_vfs_from_n", Context::inside, &kModes[3]}),
    testsupport::CaseName());

}  // namespace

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
  if (report_mode()) {
    std::printf(
        "\npoints broken per check, litedb/plain connection (points = runs "
        "swept, the last without a fault):\n");
    for (const std::string &row : report_rows())
      std::printf("%s\n", row.c_str());
  }
  return result;
}
