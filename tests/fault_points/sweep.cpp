// SPDX-License-Identifier: MIT
#include "sweep.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "connection_state.h"
#include "failing_alloc.h"
#include "failing_vfs.h"
#include "print_status.h"

namespace fault_points {

namespace {

// Indexed by a Check's value, so the order here has to follow the enum's.
constexpr const char *kCheckNames[kCheckCount] = {
    "status",  "stderr", "closed",    "transaction", "ended_kept",
    "commit",  "ran",    "setting",   "reentry",     "follow_up",
    "content", "seen",   "integrity", "leak"};

std::vector<std::string> &mutable_report_rows() {
  static std::vector<std::string> rows;
  return rows;
}

// Returning 0 lets sqlite3_exec go on to the next row; anything else would abort the statement and
// turn its result into an error.
int count_row(void *seen, int /*columns*/, char ** /*values*/,
              char ** /*names*/) {
  ++*static_cast<int *>(seen);
  return 0;
}

}  // namespace

void arm(const FaultMode &m, long long n) {
  if (m.vfs) {
    failing_vfs::arm(n, m.sticky);
  } else {
    failing_alloc::arm(n, m.sticky);
  }
}
// Takes no mode, so it switches both injectors off. Callers ask reached() only after this, so the
// failure counts have to outlive it.
void disarm() {
  failing_alloc::disarm();
  failing_vfs::disarm();
}
bool reached(const FaultMode &m) {
  return (m.vfs ? failing_vfs::failed() : failing_alloc::failed()) > 0;
}

void Findings::add(Check c, const std::string &why) {
  // Only the first reason for a check is kept: a second failure of the same check at this point
  // adds neither text nor count.
  if ((mask_ & (1U << c)) == 0U) {
    mask_ |= 1U << c;
    text_ += std::string(" ") + kCheckNames[c] + "(" + why + ")";
  }
}

void Findings::into(Tally &t, const std::string &where) const {
  ++t.points;
  for (unsigned c = 0; c < kCheckCount; ++c) {
    if ((mask_ & (1U << c)) != 0U) ++t.broken[c];
  }
  // The first three broken points serve as examples; later ones show only in the counts.
  if (mask_ != 0U && t.examples.size() < 3) t.examples.push_back(where + text_);
}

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

std::string content(sqlite3 *db) {
  std::string names;
  std::string error;
  connection_state::read_rows(
      db,
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name <> "
      "'probe' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
      &names, &error);
  // A failed read becomes part of the text, so it cannot pass for an empty database.
  std::string out = error.empty() ? "" : "error: " + error + '\n';
  std::istringstream in(names);
  for (std::string table; std::getline(in, table, ',');)
    out += table + "=" + rows(db, "SELECT * FROM \"" + table + "\"") + '\n';
  for (const char *pragma : {"user_version", "freelist_count", "page_count"})
    out += std::string(pragma) + "=" +
           rows(db, std::string("PRAGMA ") + pragma) + '\n';
  return out;
}

// Means something only when the two differ: for equal texts it also ends at "lines missing".
// Callers build this reason before they know whether the check holds.
std::string first_difference(const std::string &now, const std::string &want) {
  std::istringstream in(now);
  for (std::string line; std::getline(in, line);) {
    if (want.find(line + '\n') == std::string::npos) return line;
  }
  return "lines missing";
}

void check_integrity(sqlite3 *db, Findings &f) {
  const std::string check = rows(db, "PRAGMA integrity_check");
  f.check(check == "ok", kIntegrity, check);
}
// The baseline is taken before the subject opens, so each connection of the point must be closed
// by now or its memory counts as a leak.
void check_no_leak(long long baseline, Findings &f) {
  f.check(failing_alloc::live() == baseline, kLeak,
          std::to_string(failing_alloc::live() - baseline) + " blocks");
}

PlainSubject::PlainSubject(std::string path) : path_(std::move(path)) {}
PlainSubject::~PlainSubject() { PlainSubject::close(); }

Status PlainSubject::open() {
  if (db_ != nullptr) return Status::STATUS_OK;
  if (sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) == SQLITE_OK)
    return Status::STATUS_OK;
  // SQLite usually hands back a handle even when opening fails. Closing it frees that memory and
  // leaves db_ null, so a later open() tries again.
  close();
  return Status::STATUS_INNER_ERR;
}

Status PlainSubject::exec(const std::string &sql) {
  if (db_ == nullptr) return Status::STATUS_DB_DB_NOT_OPEN;
  int seen = 0;
  const int rc = sqlite3_exec(db_, sql.c_str(), count_row, &seen, nullptr);
  // A returned row counts as a failed step, as it does for litedb: SELECT x FROM t over three rows
  // gives seen = 3 and STATUS_DB_ERR_STEP. A text that does not compile ends here too, since
  // sqlite3_exec does not tell the two apart.
  return rc == SQLITE_OK && seen == 0 ? Status::STATUS_OK
                                      : Status::STATUS_DB_ERR_STEP;
}

// Closing a null handle does nothing, so the destructor may follow an explicit close().
void PlainSubject::close() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::unique_ptr<Subject> make_subject(bool plain, const std::string &path) {
  if (plain) return std::make_unique<PlainSubject>(path);
  return std::make_unique<ClassSubject>(path);
}

bool report_mode() { return std::getenv("LITEDB_FAULT_REPORT") != nullptr; }

const std::vector<std::string> &report_rows() { return mutable_report_rows(); }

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
  mutable_report_rows().push_back(row);
}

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

void Fresh::make(const std::string &prime, const Journal &journal) {
  std::remove(path_.c_str());
  const std::string sql = prime + kProbe + journal.pragma;
  {
    PlainSubject maker(path_);
    ASSERT_EQ(maker.open(), Status::STATUS_OK);
    ASSERT_TRUE(run(maker.handle(), sql.c_str())) << sql;
  }
  // Read only after the maker has closed: in WAL the last close checkpoints, so the main file
  // alone then holds everything.
  image_ = testsupport::read_file(path_);
  ASSERT_FALSE(image_.empty());
}

// In WAL a commit may touch only the -wal file, so the main file alone would not show that a
// statement wrote.
std::string Fresh::bytes() const {
  return testsupport::read_file(path_) + testsupport::read_file(path_ + "-wal");
}

void Fresh::lay() const {
  // A journal or WAL left by the previous point could be replayed into the fresh copy.
  for (const char *suffix : {"-journal", "-wal", "-shm"})
    std::remove((path_ + suffix).c_str());
  std::remove(path_.c_str());
  testsupport::write_file(path_, image_);
}

FaultFile::FaultFile() { failing_vfs::skip_syncs(true); }
FaultFile::~FaultFile() { failing_vfs::skip_syncs(false); }

void FaultFile::start_from(const std::string &prime, const Journal &journal) {
  file_.make(prime, journal);
  // A failed ASSERT in make() returns only from make(), so it has to be tested for here.
  if (::testing::Test::HasFatalFailure()) return;
  file_.lay();
  template_content_ = content(Checker(file_.path()).get());
}

Tally SweepTest::sweep_with(bool plain) {
  before_sweep(plain);
  Tally t;
  for (long long n = 1; n <= kMostPoints; ++n) {
    // The run that misses the fault still counts: with five allocations to fail, N=6 ends the
    // sweep and points is 6.
    if (!point(plain, n, t) || ::testing::Test::HasFatalFailure()) return t;
  }
  ADD_FAILURE() << "no end after " << kMostPoints << " points";
  return t;
}

void SweepTest::sweep_and_compare(const std::string &name) {
  const Tally mine = sweep_with(false);
  expect_clean(mine);
  // The plain connection's findings are only reported, never asserted on.
  if (report_mode()) report(name, mine, sweep_with(true));
}

}  // namespace fault_points
