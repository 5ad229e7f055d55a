// SPDX-License-Identifier: MIT
//
// Runs the built litedb-setup as a user would: in a directory of its own,
// checking both streams and the exit status byte for byte.
#include <gtest/gtest.h>
#include <litedb/version.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;
using testsupport::Db;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)
using testsupport::describe;
using testsupport::Outcome;
using testsupport::outcome_of;

// Every run here is checked by the test wrapper (valgrind in CI) when one is
// set.
constexpr auto kWrapped = testsupport::Wrapper::test_wrapper;

constexpr const char *kUsersColumns = "id|INTEGER|1,name|TEXT|0,age|INTEGER|0";

// Each test runs the program in a fresh directory so that what it created is
// exactly what the directory holds afterwards. The executable is copied to a
// directory of its own that user nobody can reach, for the tests that drop
// privileges.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    exe_ = bin_->file("litedb-setup");
    testsupport::copy_command(LITEDB_SETUP_EXE, exe_);
    testsupport::open_up(bin_->path());
  }
  static void TearDownTestSuite() {
    delete bin_;
    bin_ = nullptr;
  }
  void SetUp() override { testsupport::open_up(dir_.path()); }

  RunResult run_setup(std::vector<std::string> args, bool as_nobody = false) {
    args.insert(args.begin(), exe_);
    testsupport::RunOptions options;
    options.as_nobody = as_nobody;
    return testsupport::run(args, dir_.path(), kWrapped, options);
  }
  // Runs the program with its sleeps counted and skipped: a lock held
  // throughout outlasts its busy timeout at once. See slept().
  RunResult run_skipping_sleeps(std::vector<std::string> args,
                                testsupport::RunOptions options = {}) {
    args.insert(args.begin(), exe_);
    options.env = testsupport::sleep_counting_env(LITEDB_FAULT_SHIM, exe_,
                                                  sleeps_file(), true);
    return testsupport::run(args, dir_.path(), kWrapped, options);
  }
  // Runs the program as run_skipping_sleeps() does, beside another
  // connection that holds the write lock on `name`, a database without
  // users, seeded with `seed`: held in its first sleep, the run waits for
  // that lock in its creation, and meanwhile the other connection makes
  // users and takes the lock again. The run loses the race to it.
  RunResult run_losing_the_race(const std::string &name,
                                std::vector<std::string> args, const char *seed,
                                testsupport::RunOptions options = {}) {
    Db other(dir_.file(name));
    other.exec(seed);
    other.exec("BEGIN IMMEDIATE");
    args.insert(args.begin(), exe_);
    options.env = testsupport::sleep_counting_env(LITEDB_FAULT_SHIM, exe_,
                                                  sleeps_file(), true);
    const std::string hold = aside_.file("hold");
    fs::remove(hold);
    fs::remove(sleeps_file());
    options.env.push_back("LITEDB_SLEEP_HOLD=" + hold);
    testsupport::Child child =
        testsupport::start(args, dir_.path(), kWrapped, options);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slept().count < 1 && !child.ended() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(slept().count, 1) << "the run never waited for the lock";
    other.exec(
        "CREATE TABLE users(id INTEGER PRIMARY KEY); COMMIT; BEGIN IMMEDIATE");
    testsupport::write_file(hold, "");
    RunResult r = child.wait();
    other.exec("ROLLBACK");
    return r;
  }
  testsupport::Sleeps slept() const {
    return testsupport::sleeps_in(sleeps_file());
  }
  std::string sleeps_file() const { return aside_.file("sleeps"); }
  std::string users_columns(const std::string &name) {
    Db db(dir_.file(name), SQLITE_OPEN_READONLY);
    return db.query("SELECT name, type, pk FROM pragma_table_info('users')");
  }

  TempDir dir_;
  TempDir aside_;  // what the tests keep out of dir_
  static inline TempDir *bin_ = nullptr;
  static inline std::string exe_;
};

// A run with -v against the same run without: the same exit status and
// standard output; on standard error the same, then, where `reason` is not
// null, one line naming the path as shown and the reason.
void expect_explained(const RunResult &plain, const RunResult &verbose,
                      const std::string &shown, const char *reason) {
  EXPECT_EQ(verbose.exit_status, plain.exit_status) << describe(verbose);
  EXPECT_EQ(verbose.out, plain.out);
  const std::string line =
      reason == nullptr ? "" : "litedb-setup: " + shown + ": " + reason + "\n";
  EXPECT_EQ(verbose.err, plain.err + line);
}

// Its arguments, with -v in front.
std::vector<std::string> verbose(std::vector<std::string> args) {
  args.insert(args.begin(), "-v");
  return args;
}

// No path: nothing, or nothing after the options. The usage line, without
// a newline, and no file touched.
struct NoPathCase {
  const char *name;
  std::vector<std::string> args;
};

class CliNoPath : public CliTest,
                  public ::testing::WithParamInterface<NoPathCase> {};

TEST_P(CliNoPath, prints_the_usage_without_newline) {
  const RunResult r = run_setup(GetParam().args);
  EXPECT_EQ(outcome_of(r), Outcome::usage) << describe(r);
  EXPECT_TRUE(dir_.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Args, CliNoPath,
                         ::testing::Values(NoPathCase{"no_argument", {}},
                                           // "--" is no path at all.
                                           NoPathCase{"dash_dash_alone",
                                                      {"--"}},
                                           NoPathCase{"verbose_alone", {"-v"}},
                                           NoPathCase{"verbose_then_dash_dash",
                                                      {"--verbose", "--"}}),
                         testsupport::CaseName());

TEST_F(CliTest, second_run_keeps_table_and_rows) {
  ASSERT_EQ(run_setup({"users.db"}).exit_status, 0);
  Db(dir_.file("users.db")).exec("INSERT INTO users VALUES(7, 'ann', 41)");

  const RunResult r = run_setup({"users.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(Db(dir_.file("users.db")).query("SELECT * FROM users"), "7|ann|41");
  EXPECT_EQ(users_columns("users.db"), kUsersColumns);
}

TEST_F(CliTest, existing_users_table_with_other_columns_is_left_alone) {
  const std::string schema = "CREATE TABLE users (login TEXT, uid BLOB)";
  Db(dir_.file("users.db")).exec(schema + "; INSERT INTO users VALUES('x', 1)");
  const std::string before = testsupport::read_file(dir_.file("users.db"));

  const RunResult r = run_setup({"users.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(testsupport::read_file(dir_.file("users.db")) == before)
      << "the file changed";
}

TEST_F(CliTest, file_that_is_not_a_database_is_reported_and_kept) {
  const std::string text = "name,age\nann,41\n";
  testsupport::write_file(dir_.file("notes.csv"), text);

  const RunResult r = run_setup({"notes.csv"});
  EXPECT_EQ(outcome_of(r), Outcome::prepare_failed) << describe(r);
  expect_explained(r, run_setup(verbose({"notes.csv"})), "notes.csv",
                   "file is not a database");
  EXPECT_EQ(testsupport::read_file(dir_.file("notes.csv")), text);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"notes.csv"});
}

// SQLite takes a file shorter than two bytes for an empty database and
// writes one over it; from two bytes on, a file that is not a database is
// reported and kept.
struct ShortFileCase {
  const char *name;
  const char *contents;
  Outcome outcome;
};

class CliShortFile : public CliTest,
                     public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(CliShortFile, becomes_a_database_below_two_bytes) {
  const ShortFileCase &c = GetParam();
  testsupport::write_file(dir_.file("short.db"), c.contents);
  const RunResult r = run_setup({"short.db"});
  EXPECT_EQ(outcome_of(r), c.outcome) << describe(r);
  if (c.outcome == Outcome::created) {
    EXPECT_EQ(users_columns("short.db"), kUsersColumns);
  } else {
    EXPECT_EQ(testsupport::read_file(dir_.file("short.db")), c.contents);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliShortFile,
    ::testing::Values(ShortFileCase{"empty", "", Outcome::created},
                      ShortFileCase{"one_byte", "x", Outcome::created},
                      ShortFileCase{"two_bytes", "xy",
                                    Outcome::prepare_failed}),
    testsupport::CaseName());

TEST_F(CliTest, memory_database_creates_no_file) {
  const RunResult r = run_setup({":memory:"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(dir_.entries().empty());
}

// Names that must create exactly the file they spell, holding `users`.
struct NameCase {
  const char *name;
  std::vector<std::string> args;
  const char *file = nullptr;  // the file it makes, if not the first
                               // argument
};

class CliName : public CliTest,
                public ::testing::WithParamInterface<NameCase> {};

TEST_P(CliName, creates_exactly_that_file_with_users) {
  const NameCase &c = GetParam();
  const std::string name = c.file != nullptr ? c.file : c.args.front();
  const RunResult r = run_setup(c.args);
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{name});
  EXPECT_EQ(users_columns(name), kUsersColumns);
  EXPECT_EQ(Db(dir_.file(name)).query("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Names, CliName,
    ::testing::Values(
        NameCase{"plain", {"users.db"}},
        NameCase{"extra_arguments_ignored", {"users.db", "extra", "--help"}},
        NameCase{"spaces", {"my users.db"}},
        NameCase{"not_utf8", {"caf\xe9-\xff.db"}},
        NameCase{"newline", {"two\nlines.db"}},
        // "-" alone is a path; "--" hands on the next argument as one.
        NameCase{"dash", {"-"}},
        NameCase{"after_dash_dash", {"--", "users.db"}, "users.db"},
        NameCase{"leading_dash_after_dash_dash", {"--", "--help"}, "--help"},
        NameCase{"dash_dash_after_dash_dash", {"--", "--"}, "--"},
        NameCase{"leading_colon", {":users.db"}},
        // Without care SQLite reads these as URIs: a different file, or
        // locking switched off, or a read-only open of a missing file.
        NameCase{"file_prefix", {"file:users.db"}},
        NameCase{"file_uri_nolock", {"file:users.db?nolock=1"}},
        NameCase{"file_uri_mode_ro", {"file:users.db?mode=ro"}},
        NameCase{"file_uri_vfs", {"file:users.db?vfs=unix-none"}}),
    testsupport::CaseName());

// The options, as the system's other tools give them: --help (with more
// after it too) and --version on standard output, exit 0; any other first
// argument that begins with '-' (but "-" alone) is refused with the usage,
// --help's text, on standard error. None touches a file.
struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  int exit_status;
  bool help_on_stdout;  // else on stderr, or the version
  // The option named as unknown before the usage, as shown, where refused.
  const char *unknown = nullptr;
};

class CliOption : public CliTest,
                  public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOption, answers_and_touches_no_file) {
  const OptionCase &c = GetParam();
  const std::string help = run_setup({"--help"}).out;
  const RunResult r = run_setup(c.args);
  EXPECT_EQ(r.exit_status, c.exit_status) << describe(r);
  if (c.exit_status == 0 && !c.help_on_stdout) {
    EXPECT_EQ(r.out,
              std::string("litedb-setup ") + LITEDB_VERSION_STRING + "\n");
    EXPECT_EQ(r.err, "");
  } else {
    const std::string refusal =
        c.unknown == nullptr
            ? ""
            : std::string("litedb-setup: unknown option '") + c.unknown + "'\n";
    const std::string &shown = c.help_on_stdout ? r.out : r.err;
    EXPECT_EQ(shown, refusal + help);
    EXPECT_EQ(shown.compare(refusal.size(), std::strlen(testsupport::kHelp),
                            testsupport::kHelp),
              0)
        << shown;
    EXPECT_EQ(c.help_on_stdout ? r.err : r.out, "");
  }
  EXPECT_TRUE(dir_.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliOption,
    ::testing::Values(
        OptionCase{"help", {"--help"}, 0, true},
        OptionCase{"help_then_a_path", {"--help", "users.db"}, 0, true},
        OptionCase{"verbose_then_help", {"-v", "--help", "users.db"}, 0, true},
        OptionCase{"version", {"--version"}, 0, false},
        OptionCase{"misspelt", {"--halp"}, 255, false, "--halp"},
        OptionCase{"short_h", {"-h"}, 255, false, "-h"},
        // Short options do not combine.
        OptionCase{"short_vv", {"-vv"}, 255, false, "-vv"},
        OptionCase{"unknown_then_a_path", {"-x", "users.db"}, 255, false, "-x"},
        OptionCase{"unknown_after_verbose",
                   {"--verbose", "-x", "users.db"},
                   255,
                   false,
                   "-x"},
        OptionCase{"unknown_with_control_bytes",
                   {"-\x1b[2J\n"},
                   255,
                   false,
                   "-\\033[2J\\n"}),
    testsupport::CaseName());

// --help and --version whose standard output cannot be written: exit 1 and
// the reason, as GNU tools do.
struct UnwrittenCase {
  const char *name;
  const char *option;
  bool reader_gone;  // else standard output is /dev/full
  const char *reason;
};

class CliUnwritten : public CliTest,
                     public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(CliUnwritten, exits_1_with_the_reason) {
  const UnwrittenCase &c = GetParam();
  testsupport::RunOptions options;
  if (c.reader_gone) {
    options.stdout_reader_gone = true;
  } else {
    options.stdout_file = "/dev/full";
  }
  const RunResult r =
      testsupport::run({exe_, c.option}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_EQ(r.err,
            std::string("litedb-setup: write error: ") + c.reason + "\n");
  EXPECT_TRUE(dir_.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CliUnwritten,
    ::testing::Values(UnwrittenCase{"help_on_a_full_disk", "--help", false,
                                    "No space left on device"},
                      UnwrittenCase{"version_to_a_reader_gone", "--version",
                                    true, "Broken pipe"}),
    testsupport::CaseName());

// Paths that cannot be opened as a database file, and why, as -v says it.
struct BadPathCase {
  const char *name;
  std::string arg;
  const char *reason;
};

class CliBadPath : public CliTest,
                   public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(CliBadPath, fails_to_open_and_exits_255) {
  fs::create_directory(dir_.file("sub"));
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0666), 0);
  fs::create_symlink("loop2", dir_.file("loop1"));
  fs::create_symlink("loop1", dir_.file("loop2"));
  const auto before = dir_.entries();

  const RunResult r = run_setup({GetParam().arg});
  EXPECT_EQ(outcome_of(r), Outcome::open_failed) << describe(r);
  expect_explained(r, run_setup(verbose({GetParam().arg})), GetParam().arg,
                   GetParam().reason);
  EXPECT_EQ(dir_.entries(), before);
  EXPECT_TRUE(fs::is_empty(dir_.file("sub")));
}

constexpr const char *kNoSuchFile = "No such file or directory";

std::vector<BadPathCase> bad_paths() {
  std::vector<BadPathCase> cases = {
      {"empty", "", kNoSuchFile},
      {"missing_directory", "nowhere/users.db", kNoSuchFile},
      {"directory", "sub", "Is a directory"},
      // The system has no objection to a FIFO: SQLite's read of it fails.
      {"fifo", "fifo", "disk I/O error"},
      {"symlink_loop", "loop1", "Too many levels of symbolic links"},
      {"name_too_long", std::string(300, 'n'), "File name too long"}};
  // A directory that is not there is no such file.
  for (const testsupport::NamedPath &p : testsupport::kDirectoryPaths)
    cases.push_back({p.name, p.path,
                     std::strstr(p.path, "new.db") != nullptr
                         ? kNoSuchFile
                         : "Is a directory"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, CliBadPath, ::testing::ValuesIn(bad_paths()),
                         testsupport::CaseName());

// Each part is short enough for the kernel, the whole is longer than the
// full path SQLite accepts (512 bytes).
TEST_F(CliTest, path_longer_than_sqlite_accepts_fails_to_open) {
  const std::string deep = std::string(200, 'p') + "/" + std::string(200, 'q');
  fs::create_directories(dir_.file(deep));
  const std::string path = deep + "/" + std::string(200, 'r') + ".db";
  const RunResult r = run_setup({path});
  EXPECT_EQ(outcome_of(r), Outcome::open_failed) << describe(r);
  // The system would create it: SQLite's own limit, in its words.
  expect_explained(r, run_setup(verbose({path})), path,
                   "unable to open database file");
  EXPECT_TRUE(fs::is_empty(dir_.file(deep)));
}

// Like any tool that creates a file, it follows a symbolic link to a file
// that does not exist yet and creates the file it points to.
TEST_F(CliTest, dangling_symlink_creates_its_target) {
  fs::create_symlink("target.db", dir_.file("link.db"));
  const RunResult r = run_setup({"link.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_TRUE(fs::is_symlink(dir_.file("link.db")));
  EXPECT_EQ(users_columns("target.db"), kUsersColumns);
}

// A file, or the directory it is in, that nobody may write to. In such a
// directory no new file and no journal can be made. Only a database that
// already holds `users` is ready, and the file stays as it was. Root ignores
// file modes, so these run as nobody when the tests run as root.
struct ReadOnlyCase {
  const char *name;
  bool directory;    // the directory read-only, else the file
  const char *seed;  // SQL for an existing database, or null for none
  Outcome outcome;
  const char *reason = nullptr;  // what -v says, where the run fails
};

class CliReadOnly : public CliTest,
                    public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(CliReadOnly, outcome_as_nobody) {
  const ReadOnlyCase &c = GetParam();
  const std::string ro = dir_.file("ro");
  fs::create_directory(ro);
  testsupport::open_up(ro);
  const std::string db = ro + "/users.db";
  if (c.seed != nullptr) {
    Db(db).exec(c.seed);
    ASSERT_EQ(chmod(db.c_str(), c.directory ? 0666 : 0444), 0);
  }
  if (c.directory) {
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  }
  const std::string before = testsupport::read_file(db);

  const RunResult r = run_setup({"ro/users.db"}, /*as_nobody=*/true);
  EXPECT_EQ(outcome_of(r), c.outcome) << describe(r);
  expect_explained(r, run_setup(verbose({"ro/users.db"}), /*as_nobody=*/true),
                   "ro/users.db", c.reason);
  EXPECT_TRUE(testsupport::read_file(db) == before) << "the file changed";
  EXPECT_EQ(fs::exists(db), c.seed != nullptr);
}

constexpr const char *kReadOnly = "attempt to write a readonly database";
constexpr const char *kUsersTable =
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)";

INSTANTIATE_TEST_SUITE_P(
    Modes, CliReadOnly,
    ::testing::Values(
        ReadOnlyCase{"file_without_users", false,
                     "CREATE TABLE other(x); INSERT INTO other VALUES(1)",
                     Outcome::step_failed, kReadOnly},
        ReadOnlyCase{"file_with_users", false, kUsersTable, Outcome::created},
        ReadOnlyCase{"directory_new_file", true, nullptr, Outcome::open_failed,
                     "Permission denied"},
        ReadOnlyCase{"directory_database_without_users", true,
                     "CREATE TABLE other(x)", Outcome::step_failed, kReadOnly},
        ReadOnlyCase{"directory_database_with_users", true,
                     "CREATE TABLE users(id INTEGER PRIMARY KEY)",
                     Outcome::created},
        // SQLite must create PATH-shm beside a WAL database to read it.
        ReadOnlyCase{"directory_wal_database_with_users", true,
                     "PRAGMA journal_mode=WAL; "
                     "CREATE TABLE users(id INTEGER PRIMARY KEY)",
                     Outcome::prepare_failed, kReadOnly}),
    testsupport::CaseName());

// Another connection holds a lock while the program runs, and until it has
// ended. Where the program needs more than the other connection allows, it
// waits its whole busy timeout and then gives up, the file unchanged; where
// the lock does not stand in its way it succeeds without waiting.
class CliLocked : public CliTest,
                  public ::testing::WithParamInterface<testsupport::LockCase> {
};

TEST_P(CliLocked, outcome_under_another_connections_lock) {
  const testsupport::LockCase &c = GetParam();
  const Outcome outcome = c.status == Status::STATUS_OK ? Outcome::created
                          : c.status == Status::STATUS_DB_ERR_PREPARE
                              ? Outcome::prepare_failed
                              : Outcome::step_failed;
  Db other(dir_.file("shared.db"));
  other.exec("CREATE TABLE other(x); INSERT INTO other VALUES(1);");
  if (c.table_exists) other.exec("CREATE TABLE users(id INTEGER PRIMARY KEY)");
  // Read before the lock is taken: closing any descriptor of the file drops
  // this process's locks on it.
  const std::string before = testsupport::read_file(dir_.file("shared.db"));
  other.exec(c.hold.sql);

  const RunResult r = run_skipping_sleeps({"shared.db"});
  EXPECT_EQ(outcome_of(r), outcome) << describe(r);
  const testsupport::Sleeps s = slept();
  if (outcome == Outcome::created) {
    EXPECT_EQ(s.count, 0) << "it waited for a lock it did not need";
  } else {
    // Under an exclusive lock the check that users was made meanwhile waits
    // as long again: it needs the lock the compile needed.
    const int waits = outcome == Outcome::prepare_failed ? 2 : 1;
    EXPECT_EQ(s.microseconds, waits * testsupport::kCommandBusyTimeoutUs)
        << "it did not wait its busy timeout, once for each call";
  }
  expect_explained(
      r, run_skipping_sleeps(verbose({"shared.db"})), "shared.db",
      outcome == Outcome::created ? nullptr : "database is locked");

  other.exec("ROLLBACK");
  EXPECT_TRUE(testsupport::read_file(dir_.file("shared.db")) == before)
      << "the run changed the file";
  EXPECT_EQ(other.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(other.query("SELECT x FROM other"), "1");
}

INSTANTIATE_TEST_SUITE_P(Locks, CliLocked,
                         ::testing::ValuesIn(testsupport::kLockCases),
                         testsupport::CaseName());

// A run whose creation loses the write lock to another connection, which
// makes users meanwhile: it finds users made and exits 0, after the class's
// line for its step; -v says why the step failed.
struct LostRaceCase {
  const char *name;
  const char *seed;
};

class CliLostRace : public CliTest,
                    public ::testing::WithParamInterface<LostRaceCase> {};

TEST_P(CliLostRace, finds_users_made_and_exits_0) {
  const RunResult r = run_losing_the_race("c.db", {"c.db"}, GetParam().seed);
  EXPECT_EQ(outcome_of(r), Outcome::found) << describe(r);
  EXPECT_EQ(slept().microseconds, testsupport::kCommandBusyTimeoutUs)
      << "the check of users waited, or the creation did not";
  EXPECT_EQ(Db(dir_.file("c.db")).query("PRAGMA integrity_check"), "ok");
  expect_explained(
      r, run_losing_the_race("v.db", verbose({"v.db"}), GetParam().seed),
      "v.db", "database is locked");
}

// Its failure line written over the database (2<>PATH) before the check:
// exit 0 only where the file, read anew, is a database holding users. With
// a rollback journal nothing writes its first page again; in WAL the
// checkpoint does.
TEST_P(CliLostRace, exits_0_only_where_the_file_reads_as_prepared) {
  const std::string db = dir_.file("e.db");
  testsupport::RunOptions options;
  options.stderr_file = db;
  const RunResult r =
      run_losing_the_race("e.db", {"e.db"}, GetParam().seed, options);
  sqlite3 *conn = nullptr;
  sqlite3_stmt *stmt = nullptr;
  const bool prepared =
      sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(conn,
                         "SELECT 1 FROM sqlite_master WHERE name = 'users'", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);
  EXPECT_EQ(r.exit_status == 0, prepared)
      << describe(r)
      << "\nthe file begins: " << testsupport::read_file(db).substr(0, 16);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, CliLostRace,
    ::testing::Values(
        LostRaceCase{"rollback_journal", "CREATE TABLE other(x)"},
        LostRaceCase{"wal", "PRAGMA journal_mode=WAL; CREATE TABLE other(x)"}),
    testsupport::CaseName());

// -v shows the path so that a person can read it, and after the path it is
// an argument like any other, ignored.
TEST_F(CliTest, verbose_shows_the_path_readably) {
  const std::string path = "no\nwhere\t\\\x01\x7f/x.db";
  const RunResult r = run_setup({path});
  EXPECT_EQ(outcome_of(r), Outcome::open_failed) << describe(r);
  expect_explained(r, run_setup(verbose({path})),
                   R"(no\nwhere\t\\\001\177/x.db)", kNoSuchFile);
  expect_explained(r, run_setup({path, "-v"}), path, nullptr);
}

// SQLite's reason can quote the file's own bytes: a damaged schema's table
// name, here one holding a newline and an escape, is written readably too.
TEST_F(CliTest, verbose_shows_sqlite_s_reason_readably) {
  testsupport::Db(dir_.file("damaged.db"))
      .exec(
          "PRAGMA writable_schema=ON; INSERT INTO sqlite_master VALUES("
          "'table', 'a' || char(10) || 'b' || char(27), 'a' || char(10) || "
          "'b' || char(27), 0, 'CREATE TABLE junk junk')");
  const RunResult r = run_setup({"damaged.db"});
  EXPECT_EQ(outcome_of(r), Outcome::prepare_failed) << describe(r);
  const RunResult v = run_setup(verbose({"damaged.db"}));
  EXPECT_EQ(v.out, r.out);
  ASSERT_EQ(v.err.compare(0, r.err.size(), r.err), 0) << describe(v);
  // The rest of SQLite's wording differs between its releases.
  const std::string line = v.err.substr(r.err.size());
  EXPECT_EQ(line.rfind("litedb-setup: damaged.db: ", 0), 0U) << line;
  EXPECT_NE(line.find(R"(schema (a\nb\033))"), std::string::npos) << line;
  EXPECT_EQ(line.find_first_of("\n\x1b"), line.size() - 1) << line;
}

// Both streams into one pipe, as in `litedb-setup PATH > log 2>&1`, a cron
// mail or a CI log: each message must be there in the order it was made.
// A case for each outcome, and what makes it.
enum class Other {
  none,
  // Another connection holds a write lock on users.db throughout, which the
  // run waits for (its sleeps skipped) and then fails at.
  holds_a_lock,
  // The run loses the race to another connection on users.db, which makes
  // users meanwhile (run_losing_the_race).
  makes_users,
};

struct MergedCase {
  const char *name;
  Outcome outcome;
  Other other;
  std::vector<std::string> args;
  const char *text = nullptr;  // written to users.db first, when not null
};

class CliMerged : public CliTest,
                  public ::testing::WithParamInterface<MergedCase> {};

TEST_P(CliMerged, messages_come_in_run_order) {
  const MergedCase &c = GetParam();
  if (c.text != nullptr) testsupport::write_file(dir_.file("users.db"), c.text);
  std::unique_ptr<Db> other;
  if (c.other == Other::holds_a_lock) {
    other = std::make_unique<Db>(dir_.file("users.db"));
    other->exec("CREATE TABLE other(x); BEGIN IMMEDIATE;");
  }
  testsupport::RunOptions options;
  options.merge_streams = true;
  const RunResult r =
      c.other == Other::makes_users
          ? run_losing_the_race("users.db", c.args, "CREATE TABLE other(x)",
                                options)
          : run_skipping_sleeps(c.args, options);

  const testsupport::KnownOutcome *const expected =
      testsupport::known(c.outcome);
  ASSERT_NE(expected, nullptr);
  // The class's line for the lost step comes between the two of standard
  // output.
  const std::string merged = c.outcome == Outcome::found
                                 ? std::string(testsupport::kOpened) +
                                       testsupport::kStepFailed +
                                       testsupport::kCreated
                                 : expected->result.out + expected->result.err;
  EXPECT_EQ(r.out, merged);
  EXPECT_EQ(r.exit_status, expected->result.exit_status);
  // Only the runs that meet the other connection's lock wait for it.
  if (c.other != Other::none) {
    EXPECT_EQ(slept().microseconds, testsupport::kCommandBusyTimeoutUs);
  } else {
    EXPECT_EQ(slept().count, 0);
  }
}

const MergedCase kMergedCases[] = {
    {"usage", Outcome::usage, Other::none, {}},
    {"created", Outcome::created, Other::none, {"users.db"}},
    {"open_failed", Outcome::open_failed, Other::none, {"nowhere/users.db"}},
    {"prepare_failed",
     Outcome::prepare_failed,
     Other::none,
     {"users.db"},
     "name,age\nann,41\n"},
    {"step_failed", Outcome::step_failed, Other::holds_a_lock, {"users.db"}},
    {"found", Outcome::found, Other::makes_users, {"users.db"}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CliMerged, ::testing::ValuesIn(kMergedCases),
                         testsupport::CaseName());

TEST(CliMergedCases, cover_every_outcome) {
  for (const testsupport::KnownOutcome &s : testsupport::known_outcomes()) {
    EXPECT_TRUE(std::any_of(
        std::begin(kMergedCases), std::end(kMergedCases),
        [&](const MergedCase &c) { return c.outcome == s.outcome; }))
        << s.name;
  }
}

// `litedb-setup app.db 1<>app.db` or `2<>app.db`: the messages of that
// stream land at the start of the database file itself, over its header.
// The first message to standard output comes before the table creation,
// which then fails, whatever the file held; standard error hears only of
// failures, here of a file that is not a database. The run exits 255, and
// the file holds the messages.
struct IntoDatabaseCase {
  const char *name;
  int stream;           // 1 or 2
  const char *seed;     // SQL for an existing database, "" for an empty file
  const char *text;     // or the file's contents, when not null
  const char *written;  // at the start of the file afterwards
};

class CliStreamIntoDatabase
    : public CliTest,
      public ::testing::WithParamInterface<IntoDatabaseCase> {};

TEST_P(CliStreamIntoDatabase, overwrites_the_file_and_the_run_fails) {
  const IntoDatabaseCase &c = GetParam();
  const std::string db = dir_.file("app.db");
  testsupport::write_file(db, c.text != nullptr ? c.text : "");
  if (*c.seed != '\0') Db(db).exec(c.seed);
  testsupport::RunOptions options;
  (c.stream == 1 ? options.stdout_file : options.stderr_file) = db;
  const RunResult r =
      testsupport::run({exe_, "app.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 255) << describe(r);
  EXPECT_EQ(testsupport::read_file(db).substr(0, std::strlen(c.written)),
            c.written);
}

const std::string kPrepareFailedLines =
    std::string(testsupport::kPrepareFailed) + testsupport::kCreateFailed;

INSTANTIATE_TEST_SUITE_P(
    Files, CliStreamIntoDatabase,
    ::testing::Values(
        IntoDatabaseCase{"stdout_empty_file", 1, "", nullptr,
                         testsupport::kOpened},
        IntoDatabaseCase{"stdout_database_without_users", 1,
                         "CREATE TABLE other(x)", nullptr,
                         testsupport::kOpened},
        IntoDatabaseCase{"stdout_database_with_users", 1,
                         "CREATE TABLE users(id)", nullptr,
                         testsupport::kOpened},
        // Only a failure writes there: here the file is not a database.
        IntoDatabaseCase{"stderr_file_that_is_not_a_database", 2, "",
                         "name,age\nann,41\n", kPrepareFailedLines.c_str()}),
    testsupport::CaseName());

// SQLite's own behaviours, which the command keeps and its manual states.

TEST_F(CliTest, view_named_users_counts_as_existing) {
  Db(dir_.file("v.db")).exec("CREATE VIEW users AS SELECT 1 AS id");
  const RunResult r = run_setup({"v.db"});
  EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
  EXPECT_EQ(Db(dir_.file("v.db")).query("SELECT type FROM sqlite_schema"),
            "view");
}

TEST_F(CliTest, write_error_on_standard_output_is_not_reported) {
  testsupport::RunOptions options;
  options.stdout_file = "/dev/full";
  const RunResult r =
      testsupport::run({exe_, "users.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(users_columns("users.db"), kUsersColumns);
}

// `litedb-setup app.db | head -1`, or a reader that has already gone: the
// messages cannot be written, and the database is prepared all the same.
struct ReaderGoneCase {
  const char *name;
  const char *seed;  // SQL for an existing database, or null for none
};

class CliStdoutReaderGone
    : public CliTest,
      public ::testing::WithParamInterface<ReaderGoneCase> {};

TEST_P(CliStdoutReaderGone, database_is_prepared_and_the_run_succeeds) {
  const ReaderGoneCase &c = GetParam();
  if (c.seed != nullptr) Db(dir_.file("app.db")).exec(c.seed);
  testsupport::RunOptions options;
  options.stdout_reader_gone = true;
  const RunResult r =
      testsupport::run({exe_, "app.db"}, dir_.path(), kWrapped, options);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(users_columns("app.db"), kUsersColumns);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliStdoutReaderGone,
    ::testing::Values(ReaderGoneCase{"new_file", nullptr},
                      ReaderGoneCase{"database", "CREATE TABLE other(x)"}),
    testsupport::CaseName());

// SQLite opens an existing journal to see whether it must be rolled back;
// opening a FIFO blocks until something writes to it. Beside a database
// with no pages there is nothing to roll back, and SQLite deletes it.
struct FifoJournalCase {
  const char *name;
  const char *seed;  // SQL for an existing database, "" for an empty file,
                     // null for none
  bool waits;
};

class CliFifoJournal : public CliTest,
                       public ::testing::WithParamInterface<FifoJournalCase> {};

TEST_P(CliFifoJournal, waits_only_beside_a_database_with_pages) {
  const FifoJournalCase &c = GetParam();
  if (c.seed != nullptr) testsupport::write_file(dir_.file("f.db"), "");
  if (c.seed != nullptr && *c.seed != '\0') Db(dir_.file("f.db")).exec(c.seed);
  ASSERT_EQ(mkfifo(dir_.file("f.db-journal").c_str(), 0666), 0);
  testsupport::Child child =
      testsupport::start({exe_, "f.db"}, dir_.path(), kWrapped);
  ASSERT_TRUE(child.started());
  if (c.waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(child.ended()) << describe(child.wait());
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait().exit_status, 128 + SIGKILL);
  } else {
    const RunResult r = child.wait();
    EXPECT_EQ(outcome_of(r), Outcome::created) << describe(r);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"f.db"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliFifoJournal,
    ::testing::Values(FifoJournalCase{"new_file", nullptr, false},
                      FifoJournalCase{"empty_file", "", false},
                      FifoJournalCase{"database", "CREATE TABLE other(x)",
                                      true}),
    testsupport::CaseName());

}  // namespace
