// SPDX-License-Identifier: MIT
//
// What a power cut can leave behind a run: every crash state of a traced
// run (crash_explorer.h), opened as the next user of the file would open it.
// Once a run has said it succeeded, or exited 0, no state may lose what it
// promised; none may be corrupt, lose rows it found, or stop the next run.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connection_state.h"
#include "crash_explorer.h"
#include "subject.h"
#include "support.h"
#include "trace_reader.h"

namespace fs = std::filesystem;
using crash::Files;
using crash::Pass;
using testsupport::TempDir;

namespace crash {
void PrintTo(Pass p, std::ostream *os) { *os << name(p); }
}  // namespace crash

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

constexpr const char *kDb = "test.db";

// The build of litedb-setup under test; LITEDB_CRASH_SETUP names another
// (an older one, say, to see what these tests find in it).
std::string setup_exe() {
  const char *other = std::getenv("LITEDB_CRASH_SETUP");
  return other != nullptr && *other != '\0' ? other : LITEDB_SETUP_EXE;
}

unsigned long long from_env(const char *name, unsigned long long fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoull(v) : fallback;
}

// LITEDB_CRASH_SEED replays other samples; LITEDB_CRASH_SAMPLES takes more
// of them at each cut point with too many pending pieces to enumerate.
std::uint64_t sample_seed() { return from_env("LITEDB_CRASH_SEED", 20141006); }
std::size_t samples() {
  constexpr std::size_t kLeast = 2048;
  return static_cast<std::size_t>(std::clamp<unsigned long long>(
      from_env("LITEDB_CRASH_SAMPLES", 0), kLeast, SIZE_MAX));
}

// Rows over several pages, so that a torn page shows.
constexpr const char *kSeedRows =
    "CREATE TABLE other(i INTEGER PRIMARY KEY, y TEXT);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
    "WHERE i < 300) INSERT INTO other SELECT i, printf('%.60d', i) FROM c;";

// What the test directory holds before the run.
struct Initial {
  const char *name;
  bool file;         // false: no file at all
  const char *sql;   // run on the new file, or null: left empty
  bool wal = false;  // the file in WAL mode first
};

constexpr Initial kNone{"none", false, nullptr};
constexpr Initial kEmpty{"empty", true, nullptr};
constexpr Initial kSeeded{"seeded", true, kSeedRows};
constexpr Initial kWithUsers{
    "users", true,
    "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, age INTEGER);"
    "INSERT INTO users VALUES(1, 'ada', 36), (2, 'alan', 41);"};
constexpr Initial kWal{"wal", true, kSeedRows, true};

void clear_dir(const std::string &dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
}

// Connection of the checks: errors come back as text, never as a test
// failure, since a corrupt state is a finding to count.
class Connection {
 public:
  explicit Connection(const std::string &path, int flags) {
    ok_ = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) == SQLITE_OK;
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  bool ok() const { return ok_; }
  std::string rows(const std::string &sql) {
    return connection_state::rows(db_, sql.c_str());
  }

 private:
  sqlite3 *db_ = nullptr;
  bool ok_ = false;
};

// The rows a database holds, table by table, in a scratch copy of files.
struct Digest {
  std::vector<std::pair<std::string, std::string>> queries;  // query, rows
};

Digest digest_of(const Files &files, const std::string &scratch) {
  Digest d;
  const auto db = files.find(kDb);
  if (db == files.end() || db->second.empty()) return d;
  clear_dir(scratch);
  crash::write_files(scratch, files);
  Connection c(scratch + "/" + kDb, SQLITE_OPEN_READWRITE);
  const std::string tables = c.rows(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
      "WHERE type = 'table' ORDER BY name)");
  std::istringstream names(tables);
  for (std::string table; std::getline(names, table, ',');) {
    // The rows there were, in rowid order: rows added later come after.
    const std::string from = "FROM \"" + table + "\"";
    std::string query = "SELECT * ";
    query += from;
    query += " ORDER BY rowid LIMIT ";
    query += c.rows("SELECT count(*) " + from);
    d.queries.emplace_back(query, c.rows(query));
  }
  return d;
}

// What a run promises once it has printed `promise`, and how to see it.
struct Promise {
  std::string promise;  // on standard output
  std::string query;    // "1" where the promise holds
  // Run litedb-setup on each state: it must create `users` there.
  bool next_runs = true;
};

Promise command_promise() {
  return {testsupport::kCreated,
          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
          "= 'users'",
          true};
}

struct Findings {
  std::size_t corrupt = 0;
  std::size_t rows_lost = 0;
  std::size_t false_successes = 0;
  std::size_t false_successes_after_exit = 0;
  std::size_t failed_next_runs = 0;
  std::vector<std::string> examples;
  std::size_t total() const {
    return corrupt + rows_lost + false_successes + failed_next_runs;
  }
};

struct Result {
  crash::Recording recording;
  crash::Exploration exploration;
  Findings findings;
  double explore_s = 0;
  double check_s = 0;
};

std::string table_header() {
  return "initial file | pass | cut points | sampled cut points | distinct "
         "states | corrupt | rows lost | false successes | failed next runs";
}

std::string table_row(const std::string &label, Pass pass, const Result &r) {
  std::ostringstream row;
  row << label << " | " << crash::name(pass) << " | "
      << r.exploration.cut_points << " | " << r.exploration.sampled_cut_points
      << " | " << r.exploration.states.size() << " | " << r.findings.corrupt
      << " | " << r.findings.rows_lost << " | " << r.findings.false_successes
      << " | " << r.findings.failed_next_runs;
  return row.str();
}

// What two runs' explorations must share to count as the same result:
// everything but the next runs, which the subject's checks leave out.
std::vector<std::size_t> comparable(const Result &r) {
  return {r.exploration.cut_points,    r.exploration.sampled_cut_points,
          r.exploration.states.size(), r.findings.corrupt,
          r.findings.rows_lost,        r.findings.false_successes};
}

// Every test traces in a directory of its own, run/, and checks its states
// in two scratch directories beside it.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string &why = crash::tracing_unavailable();
    if (!why.empty()) LITEDB_CANNOT_TEST(why);
    fs::create_directory(run_dir());
  }

  std::string run_dir() const { return dir_.file("run"); }

  void make_initial(const Initial &initial) {
    const std::string path = run_dir() + "/" + kDb;
    if (!initial.file) return;
    if (initial.sql == nullptr) {
      testsupport::write_file(path, "");
      return;
    }
    testsupport::Db db(path);
    if (initial.wal) db.exec("PRAGMA journal_mode=WAL");
    db.exec(initial.sql);
  }

  // Traces command in run/ and explores what it recorded.
  Result explore(const std::vector<std::string> &command,
                 const Promise &promise, Pass pass) {
    Result r;
    const Files initial = crash::read_files(run_dir());
    r.recording =
        crash::record(command, run_dir(), initial, dir_.file("trace"));
    return explore_recording(std::move(r), promise, pass);
  }

  // Builds every crash state of the recording in the pass and checks each
  // one.
  Result explore_recording(Result r, const Promise &promise, Pass pass) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.recording.error, "");
    const crash::Explorer explorer(r.recording, pass);
    crash::ExploreOptions options;
    options.pass = pass;
    options.promise = promise.promise;
    options.samples = samples();
    options.seed = sample_seed();
    r.exploration = explorer.explore(options);
    const auto t1 = std::chrono::steady_clock::now();
    const Digest before = digest_of(r.recording.initial, dir_.file("a"));
    const auto db = r.recording.initial.find(kDb);
    const bool new_file = db == r.recording.initial.end() || db->second.empty();
    for (const crash::State &s : r.exploration.states)
      check(explorer.build(s), s, r, before, new_file, promise);
    const auto t2 = std::chrono::steady_clock::now();
    r.explore_s = std::chrono::duration<double>(t1 - t0).count();
    r.check_s = std::chrono::duration<double>(t2 - t1).count();
    return r;
  }

  void check(const Files &files, const crash::State &s, Result &r,
             const Digest &before, bool new_file, const Promise &promise) {
    const std::string a = dir_.file("a");
    Findings &f = r.findings;
    const bool promised = s.after_promise || s.after_exit;
    std::vector<std::string> problems;
    bool held = false;
    if (files.count(kDb) == 0) {
      // Opening would create it: the next user finds no database at all.
      if (!new_file) {
        ++f.rows_lost;
        problems.emplace_back("rows lost: no database file");
      }
    } else {
      clear_dir(a);
      crash::write_files(a, files);
      // Read-write, as the next user opens it: a hot journal rolls back.
      Connection c(a + "/" + kDb, SQLITE_OPEN_READWRITE);
      const std::string integrity =
          c.ok() ? c.rows("PRAGMA integrity_check") : "cannot open";
      if (integrity != "ok") {
        ++f.corrupt;
        problems.push_back("corrupt: " + integrity);
      } else {
        for (const auto &[query, rows] : before.queries) {
          if (c.rows(query) != rows) {
            ++f.rows_lost;
            problems.push_back("rows lost: " + query);
            break;
          }
        }
        held = c.rows(promise.query) == "1";
      }
    }
    if (promised && !held) {
      ++f.false_successes;
      if (s.after_exit) ++f.false_successes_after_exit;
      problems.emplace_back("false success: " + promise.query);
    }
    if (promise.next_runs) {
      const std::string b = dir_.file("b");
      clear_dir(b);
      crash::write_files(b, files);
      const testsupport::RunResult next =
          testsupport::run({setup_exe(), kDb}, b, testsupport::Wrapper::none);
      const bool created =
          testsupport::outcome_of(next) == testsupport::Outcome::created &&
          Connection(b + "/" + kDb, SQLITE_OPEN_READWRITE)
                  .rows(command_promise().query) == "1";
      if (!created) {
        ++f.failed_next_runs;
        problems.push_back("next run: " + testsupport::describe(next));
      }
    }
    if (!problems.empty() && f.examples.size() < 3)
      f.examples.push_back(describe_state(files, s, r, problems));
  }

  static std::string describe_state(const Files &files, const crash::State &s,
                                    const Result &r,
                                    const std::vector<std::string> &problems) {
    std::ostringstream out;
    out << "cut point " << s.cut;
    if (s.cut > 0)
      out << " (after " << crash::describe(r.recording.calls[s.cut - 1]) << ")";
    out << ", files:";
    if (files.empty()) out << " none";
    for (const auto &[name, contents] : files)
      out << " " << name << " (" << contents.size() << " bytes)";
    for (const std::string &p : problems) out << "; " << p;
    return out.str();
  }

  void report(const std::string &label, Pass pass, const Result &r) {
    const std::string row = table_row(label, pass, r);
    std::cout << table_header() << "\n"
              << row << "\n"
              << "seed " << sample_seed() << ", " << samples()
              << " samples per sampled cut point; explored in " << std::fixed
              << std::setprecision(2) << r.explore_s << " s, states checked in "
              << r.check_s << " s\n";
    for (const std::string &e : r.findings.examples)
      std::cout << "  " << e << "\n";
    // LITEDB_CRASH_CALLS=1 lists what the explorer worked from.
    if (from_env("LITEDB_CRASH_CALLS", 0) != 0) {
      for (std::size_t i = 0; i < r.recording.calls.size(); ++i)
        std::cout << "  call " << i << ": "
                  << crash::describe(r.recording.calls[i]) << "\n";
    }
    std::string key = "crash_states_" + label;
    for (char &ch : key) {
      if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
    }
    RecordProperty(key, row);
    RecordProperty("seed", std::to_string(sample_seed()));
  }

  TempDir dir_;
};

// The command on each kind of file it may find: no state of any cut point
// loses anything, and none after its success undoes it.
class CommandCrash
    : public CrashTest,
      public ::testing::WithParamInterface<std::tuple<Initial, Pass>> {};

TEST_P(CommandCrash, no_state_undoes_the_success_or_loses_rows) {
  const auto [initial, pass] = GetParam();
  make_initial(initial);
  const Result r = explore({setup_exe(), kDb}, command_promise(), pass);
  report(initial.name, pass, r);
  ASSERT_EQ(r.recording.result.exit_status, 0)
      << testsupport::describe(r.recording.result);
  EXPECT_GT(r.exploration.states.size(), 0U);
  EXPECT_EQ(r.findings.corrupt, 0U);
  EXPECT_EQ(r.findings.rows_lost, 0U);
  EXPECT_EQ(r.findings.false_successes, 0U);
  EXPECT_EQ(r.findings.failed_next_runs, 0U);
  if (initial.wal) {
    // A WAL database was durable before synchronous=EXTRA: its states must
    // be those of the command's calls without the pragma.
    clear_dir(run_dir());
    make_initial(initial);
    Promise promise = command_promise();
    promise.next_runs = false;
    const Result old =
        explore({LITEDB_CRASH_SUBJECT, "raw", kDb}, promise, pass);
    report("wal, without the pragma", pass, old);
    EXPECT_EQ(comparable(old), comparable(r));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CommandCrash,
    ::testing::Combine(
        ::testing::Values(kNone, kEmpty, kSeeded, kWithUsers, kWal),
        ::testing::Values(Pass::whole_writes, Pass::torn_writes)),
    [](const auto &param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             (std::get<1>(param_info.param) == Pass::whole_writes ? "whole"
                                                                  : "torn");
    });

// Where the directory cannot be opened, SQLite skips its sync without a
// word (the man page says so): a new file's name, and the journal's
// removal, are never made durable, and a power cut after exit 0 can undo the
// run; on an existing database, a power cut during the run can leave a
// state the next run cannot open (the journal's name never made durable
// while the file was half written). The explorer must show both.
struct UnreadableCase {
  const char *name;
  Initial initial;
  Pass pass;
};

class UnreadableDirectory
    : public CrashTest,
      public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableDirectory, shows_what_a_skipped_sync_costs) {
  const UnreadableCase &c = GetParam();
  make_initial(c.initial);
  // Where nobody can reach it: the build tree may be private.
  const std::string exe = dir_.file("litedb-setup");
  testsupport::copy_command(setup_exe(), exe);
  testsupport::open_up(dir_.path());
  std::vector<std::string> command = {exe, kDb};
  if (testsupport::running_as_root()) {
    const passwd *nobody = getpwnam("nobody");
    const group *nogroup = getgrnam("nogroup");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nogroup, nullptr);
    ASSERT_EQ(chown(run_dir().c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    const std::string db = run_dir() + "/" + kDb;
    if (c.initial.file) {
      ASSERT_EQ(chown(db.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    }
    // The tracer stays root; only the traced command drops to nobody.
    command.insert(command.begin(),
                   {"setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups", "--"});
  }
  Result r;
  const Files initial = crash::read_files(run_dir());
  ASSERT_EQ(chmod(run_dir().c_str(), 0300), 0);
  r.recording = crash::record(command, run_dir(), initial, dir_.file("trace"));
  r = explore_recording(std::move(r), command_promise(), c.pass);
  report(std::string(c.initial.name) + ", directory not readable", c.pass, r);
  ASSERT_EQ(r.recording.result.exit_status, 0)
      << testsupport::describe(r.recording.result);
  if (c.initial.file) {
    EXPECT_GE(r.findings.corrupt, 1U);
    EXPECT_GE(r.findings.failed_next_runs, 1U);
  } else {
    EXPECT_GE(r.findings.false_successes_after_exit, 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Durability, UnreadableDirectory,
    ::testing::Values(
        UnreadableCase{"new_file", kNone, Pass::whole_writes},
        UnreadableCase{"existing_whole", kSeeded, Pass::whole_writes},
        UnreadableCase{"existing_torn", kSeeded, Pass::torn_writes}),
    testsupport::CaseName());

// Planted faults: the old command's calls, and SQLite told to skip its
// syncs or its journal. The explorer must flag each one.
struct Fault {
  const char *name;
  const char *sql;  // run before the table creation, or null
  Initial initial;
  Pass pass;
  // Only a false success after exit 0 counts; otherwise any finding.
  bool after_exit;
};

class PlantedFault : public CrashTest,
                     public ::testing::WithParamInterface<Fault> {};

TEST_P(PlantedFault, is_flagged) {
  const Fault &fault = GetParam();
  make_initial(fault.initial);
  std::vector<std::string> command = {LITEDB_CRASH_SUBJECT, "raw", kDb};
  if (fault.sql != nullptr) command.emplace_back(fault.sql);
  Promise promise = command_promise();
  promise.next_runs = false;
  const Result r = explore(command, promise, fault.pass);
  report(std::string(fault.name) + " on " + fault.initial.name, fault.pass, r);
  ASSERT_EQ(r.recording.result.exit_status, 0)
      << testsupport::describe(r.recording.result);
  if (fault.after_exit) {
    EXPECT_GE(r.findings.false_successes_after_exit, 1U);
  } else {
    EXPECT_GE(r.findings.total(), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Subject, PlantedFault,
    ::testing::Values(
        Fault{"no_pragma", nullptr, kNone, Pass::whole_writes, true},
        Fault{"no_pragma_empty", nullptr, kEmpty, Pass::whole_writes, true},
        Fault{"synchronous_off", "PRAGMA synchronous=OFF", kNone,
              Pass::whole_writes, false},
        Fault{"journal_mode_off", "PRAGMA journal_mode=OFF", kSeeded,
              Pass::whole_writes, false}),
    testsupport::CaseName());

// The class's own promise (litedb(3), DURABILITY): STATUS_OK of a commit
// survives every power cut with synchronous=EXTRA, and not without it.
struct ClassCase {
  const char *name;
  const char *sql;  // exec_sql'd before the insert, or null
  bool durable;
};

class ClassCrash : public CrashTest,
                   public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassCrash, inserted_row_after_status_ok) {
  const ClassCase &c = GetParam();
  testsupport::Db(run_dir() + "/" + kDb)
      .exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('a'), ('b');");
  std::vector<std::string> command = {LITEDB_CRASH_SUBJECT, "class", kDb};
  if (c.sql != nullptr) command.emplace_back(c.sql);
  const Promise promise{crash::kInserted,
                        std::string("SELECT count(*) FROM t WHERE x = '") +
                            crash::kRowValue + "'",
                        false};
  const Result r = explore(command, promise, Pass::whole_writes);
  report(std::string("class, ") + c.name, Pass::whole_writes, r);
  ASSERT_EQ(r.recording.result.exit_status, 0)
      << testsupport::describe(r.recording.result);
  EXPECT_EQ(r.findings.corrupt, 0U);
  EXPECT_EQ(r.findings.rows_lost, 0U);
  if (c.durable) {
    EXPECT_EQ(r.findings.false_successes, 0U);
  } else {
    EXPECT_GE(r.findings.false_successes, 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Durability, ClassCrash,
    ::testing::Values(ClassCase{"synchronous_extra", "PRAGMA synchronous=EXTRA",
                                true},
                      ClassCase{"defaults", nullptr, false}),
    testsupport::CaseName());

}  // namespace
