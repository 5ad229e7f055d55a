// SPDX-License-Identifier: MIT
//
// The machinery of the fault-point sweeps (fault_points_test.cpp holds the
// cases): the ways a fault is made, what each point is checked for and the
// tally of the points breaking each check, what the calls go through (a
// litedb or a plain connection), the database each point starts from, and
// the sweep itself: point N = 1, 2, ... until a run no longer reaches N.
#ifndef LITEDB_TESTS_FAULT_POINTS_SWEEP_H
#define LITEDB_TESTS_FAULT_POINTS_SWEEP_H

#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace fault_points {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

struct FaultMode {
  const char *name;
  bool vfs;     // else the allocator
  bool sticky;  // every call from the Nth on, else the Nth alone
};
inline constexpr FaultMode kModes[] = {{"alloc_once", false, false},
                                       {"alloc_from_n", false, true},
                                       {"vfs_once", true, false},
                                       {"vfs_from_n", true, true}};

void arm(const FaultMode &m, long long n);
void disarm();
// Whether the fault armed last was reached.
bool reached(const FaultMode &m);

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
  kSeen,         // OK (or the caller's COMMIT OK), yet a connection opened
                 // right then does not read what it promises
  kIntegrity,    // PRAGMA integrity_check is not ok
  kLeak,         // allocations left once every connection is closed
  kCheckCount,
};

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
  void add(Check c, const std::string &why);
  void check(bool ok, Check c, const std::string &why) {
    if (!ok) add(c, why);
  }
  void into(Tally &t, const std::string &where) const;

 private:
  unsigned mask_ = 0;
  std::string text_;
};

// A point as its report names it: N, the VFS method made to fail first,
// the result.
std::string where(long long n, const FaultMode &m, Status s);

bool run(sqlite3 *db, const char *sql);
std::string rows(sqlite3 *db, const std::string &sql);
// What the file holds, as another connection reads it: every ordinary table
// but the probe (the caller's marker and the follow-up row, checked on their
// own), and the header's counts.
std::string content(sqlite3 *db);
// The first line of `now` that `want` does not have, to say what differs.
std::string first_difference(const std::string &now, const std::string &want);

// A connection of the checks' own, opened and closed with the fault off, on
// a file that must be there.
class Checker : public testsupport::Db {
 public:
  explicit Checker(const std::string &path) : Db(path, SQLITE_OPEN_READWRITE) {}
};

// What every point checks last: the file passes integrity_check, and,
// once every connection is closed, every allocation since baseline is
// given back.
void check_integrity(sqlite3 *db, Findings &f);
void check_no_leak(long long baseline, Findings &f);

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
  explicit PlainSubject(std::string path);
  ~PlainSubject() override;
  PlainSubject(const PlainSubject &) = delete;
  PlainSubject &operator=(const PlainSubject &) = delete;
  Status open() override;
  sqlite3 *handle() override { return db_; }
  Status exec(const std::string &sql) override;
  void close() override;
  bool speaks() const override { return false; }

 private:
  std::string path_;
  sqlite3 *db_ = nullptr;
};

std::unique_ptr<Subject> make_subject(bool plain, const std::string &path);

// Every database holds probe(x), where the caller's marker and the
// follow-up row go.
inline constexpr const char *kProbe = "CREATE TABLE probe(x);";
inline constexpr const char *kMarkerSql = "INSERT INTO probe VALUES('marker')";
inline constexpr const char *kFollowUpSql = "INSERT INTO probe VALUES('after')";

// With LITEDB_FAULT_REPORT set, each sweep also runs on a plain connection,
// and the binary ends with a table of the points breaking each check,
// litedb's beside the plain connection's.
bool report_mode();
void report(const std::string &name, const Tally &mine, const Tally &plain);
// The table, one row per sweep.
const std::vector<std::string> &report_rows();

// Fails the test for every check some point broke, with the first points
// that broke one.
void expect_clean(const Tally &t);

// A sweep has no fixed end, but one that never stops is a fault of its own.
inline constexpr long long kMostPoints = 200000;

// How the database keeps its journal: the image is made in that mode, which
// WAL keeps in the file.
struct Journal {
  const char *name;
  const char *pragma;  // what sets it, after the tables
};
inline constexpr Journal kJournals[] = {{"rollback", ""},
                                        {"wal", "PRAGMA journal_mode=WAL;"}};

// The database file of a test, laid anew from its image before each point.
class Fresh {
 public:
  explicit Fresh(const testsupport::TempDir &dir)
      : path_(dir.file("test.db")) {}
  const std::string &path() const { return path_; }
  // The image: what a plain connection makes of the prime and kProbe (in
  // that order: auto_vacuum is set before the first table), in the journal
  // mode given.
  void make(const std::string &prime, const Journal &journal);
  // The bytes of the file and of its WAL, where it has one.
  std::string bytes() const;
  // Between points: the image again, and no journal or WAL left from the
  // last.
  // A new file, not the old one rewritten: a connection that an earlier
  // point leaked keeps its locks on the old one, out of this point's way.
  void lay() const;

 private:
  std::string path_;
  std::string image_;
};

// Each test its own directory and database; syncs skipped, as the sweeps
// commit thousands of times and test no durability.
class FaultFile {
 protected:
  FaultFile();
  ~FaultFile();
  FaultFile(const FaultFile &) = delete;
  FaultFile &operator=(const FaultFile &) = delete;

  // The database every point starts from, made of prime, and what it holds.
  void start_from(const std::string &prime,
                  const Journal &journal = kJournals[0]);

  testsupport::TempDir dir_;
  Fresh file_{dir_};
  std::string template_content_;
};

// A sweep is its point(): what one run with the Nth call failing does, and
// the checks it breaks.
class SweepTest : public FaultFile {
 protected:
  SweepTest() = default;
  virtual ~SweepTest() = default;
  SweepTest(const SweepTest &) = delete;
  SweepTest &operator=(const SweepTest &) = delete;

  // One point, on a litedb or (plain) a plain connection; false once the
  // run no longer reaches the Nth call (that run is checked too).
  virtual bool point(bool plain, long long n, Tally &t) = 0;
  // Before a subject's sweep: what its points compare with.
  virtual void before_sweep(bool /*plain*/) {}

  // point(n) for n = 1, 2, ... until one no longer reaches the fault.
  Tally sweep_with(bool plain);
  // The sweep on the class, which fails the test for what a point broke,
  // and in report mode the same sweep on a plain connection, for the table.
  void sweep_and_compare(const std::string &name);
};

}  // namespace fault_points

#endif  // LITEDB_TESTS_FAULT_POINTS_SWEEP_H
