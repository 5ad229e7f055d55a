// SPDX-License-Identifier: MIT
//
// What a run does when the world misbehaves: killed at any instant, a full
// disk, failing system calls, many runs at once. Whatever happens, a run
// must end with one of the outcomes below, leave any database it touched
// valid with its rows intact, and exit 0 only with `users` in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "open_mode.h"
#include "support.h"

namespace fs = std::filesystem;
using testsupport::Db;
using testsupport::Outcome;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

// Empty when the run ended in an outcome the program may give with the file
// as it was found; otherwise what was wrong with it.
std::string unexpected_outcome(const RunResult &r, bool users_present) {
  switch (testsupport::outcome_of(r)) {
    case Outcome::created:
    case Outcome::found:
      return users_present ? "" : "exit 0 but no users table";
    case Outcome::open_failed:
    case Outcome::prepare_failed:
    case Outcome::step_failed:
      return "";
    default:
      return "unexpected outcome: " + testsupport::describe(r);
  }
}

// The shim reads open()'s mode argument only where the caller passed one.
TEST(OpenMode, is_read_only_where_one_was_passed) {
  EXPECT_TRUE(open_takes_mode(O_CREAT | O_WRONLY));
  EXPECT_TRUE(open_takes_mode(O_TMPFILE | O_RDWR));
  EXPECT_FALSE(open_takes_mode(O_DIRECTORY | O_RDONLY));
  EXPECT_FALSE(open_takes_mode(O_RDWR | O_CLOEXEC));
}

// A database the runs must not damage: 500 rows spread over several pages.
constexpr const char *kSeedRows =
    "CREATE TABLE other(i INTEGER PRIMARY KEY, y TEXT);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
    "WHERE i < 500) INSERT INTO other SELECT i, printf('%.60d', i) FROM c;";
constexpr const char *kRowsDigest = "500|125250|30000";
constexpr const char *kDigestQuery =
    "SELECT count(*), sum(i), sum(length(y)) FROM other";

void make_seeded(const std::string &path) { Db(path).exec(kSeedRows); }

void remove_db(const std::string &path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + "-journal", ec);
}

// What the next user of a database file finds.
struct FileCheck {
  std::string problem;  // empty: absent or empty (new files only), or valid
                        // with its rows
  bool users_present = false;
};

// Checks the file through a normal connection, which also rolls back a
// journal left by a dead run.
FileCheck check_file(const std::string &path, bool seeded) {
  FileCheck c;
  std::error_code ec;
  if (!seeded && (!fs::exists(path) || fs::file_size(path, ec) == 0)) return c;
  Db db(path);
  const std::string integrity = db.query("PRAGMA integrity_check");
  if (integrity != "ok") {
    c.problem = "integrity_check: " + integrity;
    return c;
  }
  if (seeded && db.query(kDigestQuery) != kRowsDigest) {
    c.problem = "rows changed: " + db.query(kDigestQuery);
    return c;
  }
  c.users_present =
      db.query("SELECT count(*) FROM sqlite_master WHERE name = 'users'") ==
      "1";
  return c;
}

// A whole number from the environment, or the default.
unsigned long from_env(const char *name, unsigned long fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoul(v) : fallback;
}

// How long a test waits for runs that wait on locks: far longer than any
// should take, as the machines are shared.
constexpr auto kDeadline = std::chrono::seconds(120);

// The run says the database is prepared: it made users, or found it made.
bool prepared(const RunResult &r) {
  const Outcome o = testsupport::outcome_of(r);
  return o == Outcome::created || o == Outcome::found;
}

// Every test works in a directory of its own; the fault tests leave
// journals and half-written files behind by design.
class FaultTest : public ::testing::Test {
 protected:
  RunResult run_setup(const std::string &name,
                      std::vector<std::string> env = {}) {
    testsupport::RunOptions options;
    options.env = std::move(env);
    // The shim's faults are set through the environment, which a wrapper
    // would see as well.
    return testsupport::run({LITEDB_SETUP_EXE, name}, dir_.path(),
                            testsupport::Wrapper::none, options);
  }
  // After any damage the next ordinary run must find the database usable.
  // Fatal, so that callers stop a sweep at its first failure.
  void next_run_succeeds(const std::string &name, bool seeded) {
    const RunResult r = run_setup(name);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const FileCheck c = check_file(at(name), seeded);
    ASSERT_EQ(c.problem, "");
    ASSERT_TRUE(c.users_present);
  }
  // name relative to the test's directory, or absolute.
  std::string at(const std::string &name) const {
    return (fs::path(dir_.path()) / name).string();
  }
  // n runs on the file `name`, released at one instant, as services,
  // containers and CI jobs start them; killed if they outlive the deadline.
  std::vector<RunResult> burst(std::size_t n, const std::string &name) {
    testsupport::Gate gate;
    testsupport::RunOptions options;
    options.gate = &gate;
    std::vector<testsupport::Child> children;
    children.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      children.push_back(
          testsupport::start({LITEDB_SETUP_EXE, name}, dir_.path(),
                             testsupport::Wrapper::test_wrapper, options));
      if (!children.back().started()) {
        ADD_FAILURE() << "run " << i << " did not start";
        return {};
      }
    }
    gate.release();

    const auto all_ended = [&children] {
      return std::all_of(
          children.begin(), children.end(),
          [](testsupport::Child &child) { return child.ended(); });
    };
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline && !all_ended())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(all_ended())
        << "runs still running after " << kDeadline.count() << " s; killed";
    for (testsupport::Child &child : children) child.kill(SIGKILL);
    std::vector<RunResult> results;
    results.reserve(children.size());
    for (testsupport::Child &child : children) results.push_back(child.wait());
    return results;
  }
  TempDir dir_;
};

// The environment that loads the fault shim with LITEDB_FAULT_CALL=call,
// followed by the given settings.
std::vector<std::string> shim_env(const std::string &call,
                                  std::vector<std::string> settings) {
  std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + LITEDB_FAULT_SHIM,
      "LITEDB_FAULT_CALL=" + call, testsupport::asan_options_for_preload()};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// LITEDB_KILLS (kills on each kind of file) lengthens a run;
// LITEDB_KILL_SEED and LITEDB_KILL_SPAN_US, which every failure prints,
// replay its delays.
TEST_F(FaultTest, killed_at_random_instants_leaves_valid_files) {
  constexpr unsigned long kDefaultKills = 100;
  constexpr int kTimingRuns = 5;
  // Most kills land; a few come too late, after the run ended by itself.
  constexpr unsigned long kAttemptsPerKill = 40;
  const unsigned long kills = from_env("LITEDB_KILLS", kDefaultKills);
  const auto seed_value = static_cast<std::mt19937::result_type>(
      from_env("LITEDB_KILL_SEED", std::random_device{}()));
  const std::string db = dir_.file("k.db");
  const std::string seed = dir_.file("seed.db");
  make_seeded(seed);

  // Spread the kills over a whole run, from exec to exit: a little more
  // than a run takes here, unless the replay says how long.
  unsigned long span_us = from_env("LITEDB_KILL_SPAN_US", 0);
  if (span_us == 0) {
    std::vector<double> times;
    for (int i = 0; i < kTimingRuns; ++i) {
      remove_db(db);
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(run_setup("k.db").exit_status, 0);
      times.push_back(std::chrono::duration<double, std::micro>(
                          std::chrono::steady_clock::now() - t0)
                          .count());
    }
    std::sort(times.begin(), times.end());
    span_us = static_cast<unsigned long>(times[kTimingRuns / 2] * 1.2);
  }
  SCOPED_TRACE("replay with LITEDB_KILL_SEED=" + std::to_string(seed_value) +
               " LITEDB_KILL_SPAN_US=" + std::to_string(span_us));
  std::mt19937 rng(seed_value);
  std::uniform_int_distribution<unsigned long> delay_us(0, span_us);

  unsigned long killed_new = 0;
  unsigned long killed_seeded = 0;
  for (unsigned long attempt = 0; attempt < kAttemptsPerKill * kills &&
                                  (killed_new < kills || killed_seeded < kills);
       ++attempt) {
    const bool seeded = attempt % 2 == 1;
    unsigned long &killed = seeded ? killed_seeded : killed_new;
    if (killed >= kills) continue;
    remove_db(db);
    if (seeded) fs::copy_file(seed, db);
    testsupport::Child child =
        testsupport::start({LITEDB_SETUP_EXE, "k.db"}, dir_.path(),
                           testsupport::Wrapper::test_wrapper);
    ASSERT_TRUE(child.started()) << "attempt " << attempt;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child.kill(SIGKILL);
    const RunResult r = child.wait();
    if (r.exit_status == 128 + SIGKILL) ++killed;
    const FileCheck c = check_file(db, seeded);
    ASSERT_EQ(c.problem, "")
        << "attempt " << attempt << " " << testsupport::describe(r);
    if (r.exit_status != 128 + SIGKILL) {
      ASSERT_EQ(unexpected_outcome(r, c.users_present), "")
          << "attempt " << attempt;
    }
    ASSERT_NO_FATAL_FAILURE(next_run_succeeds("k.db", seeded))
        << "attempt " << attempt;
  }
  RecordProperty("seed", std::to_string(seed_value));
  RecordProperty("span_us", std::to_string(span_us));
  RecordProperty("killed_new", static_cast<int>(killed_new));
  RecordProperty("killed_seeded", static_cast<int>(killed_seeded));
  EXPECT_GE(killed_new, kills) << "too few kills landed on new files";
  EXPECT_GE(killed_seeded, kills) << "too few kills landed on seeded files";
}

// A run killed at its first write to the database has already said that
// the database is open: each message is written when it is produced.
TEST_F(FaultTest, killed_at_first_write_has_reported_the_open) {
  const RunResult r = run_setup(
      "w.db",
      shim_env("pwrite64", {"LITEDB_FAULT_N=1",
                            "LITEDB_FAULT_SIGNAL=" + std::to_string(SIGKILL)}));
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_EQ(r.out, testsupport::kOpened);
  EXPECT_EQ(r.err, "");
}

// Sweeps one failing call over a whole run: the Nth call fails, for every N
// the run makes, once alone and once with every call after it failing too.
struct SyscallCase {
  const char *name;
  const char *call;
  int error;
};

class FailingSyscall : public FaultTest,
                       public ::testing::WithParamInterface<SyscallCase> {};

TEST_P(FailingSyscall, every_failure_point_ends_cleanly) {
  const SyscallCase &c = GetParam();
  const std::string db = dir_.file("f.db");
  const std::string seed = dir_.file("seed.db");
  const std::string count_file = dir_.file("calls");
  make_seeded(seed);
  const std::vector<std::string> base_env = {
      shim_env(c.call, {"LITEDB_FAULT_ERRNO=" + std::to_string(c.error),
                        "LITEDB_FAULT_COUNT=" + count_file})};

  int points = 0;
  for (const bool seeded : {false, true}) {
    remove_db(db);
    if (seeded) fs::copy_file(seed, db);
    ASSERT_EQ(run_setup("f.db", base_env).exit_status, 0);
    const int calls = std::stoi(testsupport::read_file(count_file));

    for (const bool sticky : {false, true}) {
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(seeded ? "seeded" : "new") + " call " +
                     std::to_string(n) + "/" + std::to_string(calls) +
                     (sticky ? " and after" : ""));
        remove_db(db);
        if (seeded) fs::copy_file(seed, db);
        std::vector<std::string> env = base_env;
        env.push_back("LITEDB_FAULT_N=" + std::to_string(n));
        env.push_back(std::string("LITEDB_FAULT_STICKY=") +
                      (sticky ? "1" : "0"));
        const RunResult r = run_setup("f.db", env);
        const FileCheck file = check_file(db, seeded);
        ASSERT_EQ(file.problem, "");
        EXPECT_EQ(unexpected_outcome(r, file.users_present), "");
        ASSERT_NO_FATAL_FAILURE(next_run_succeeds("f.db", seeded));
        ++points;
      }
    }
  }
  RecordProperty("failure_points", points);
  EXPECT_GT(points, 0) << c.call
                       << " is never called: the sweep tested nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingSyscall,
    ::testing::Values(SyscallCase{"pwrite64_EIO", "pwrite64", EIO},
                      SyscallCase{"pwrite64_ENOSPC", "pwrite64", ENOSPC},
                      SyscallCase{"pread64_EIO", "pread64", EIO},
                      SyscallCase{"fdatasync_EIO", "fdatasync", EIO},
                      SyscallCase{"fdatasync_ENOSPC", "fdatasync", ENOSPC},
                      SyscallCase{"open64_EIO", "open64", EIO},
                      SyscallCase{"open64_ENOSPC", "open64", ENOSPC},
                      SyscallCase{"fcntl64_EIO", "fcntl64", EIO},
                      SyscallCase{"unlink_EIO", "unlink", EIO}),
    testsupport::CaseName());

// A lock another connection releases while the run waits for it: the run
// goes on and prepares the database.
class LockReleased
    : public FaultTest,
      public ::testing::WithParamInterface<testsupport::LockHold> {};

TEST_P(LockReleased, while_the_run_waits_it_succeeds) {
  const std::string db = dir_.file("l.db");
  const std::string count_file = dir_.file("sleeps");
  Db other(db);
  other.exec("CREATE TABLE other(x); INSERT INTO other VALUES(1);");
  other.exec(GetParam().sql);
  testsupport::RunOptions options;
  options.env = testsupport::sleep_counting_env(
      LITEDB_FAULT_SHIM, LITEDB_SETUP_EXE, count_file, false);
  testsupport::Child child =
      testsupport::start({LITEDB_SETUP_EXE, "l.db"}, dir_.path(),
                         testsupport::Wrapper::none, options);
  ASSERT_TRUE(child.started());
  // The shim writes its count at every sleep: once there is one, the run
  // is waiting for the lock.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (testsupport::sleeps_in(count_file).count < 1 && !child.ended() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  other.exec("ROLLBACK");
  const RunResult r = child.wait();
  EXPECT_EQ(testsupport::outcome_of(r), Outcome::created)
      << testsupport::describe(r);
  EXPECT_GT(testsupport::sleeps_in(count_file).count, 0)
      << "the run never waited: the case shows nothing";
  const FileCheck c = check_file(db, false);
  EXPECT_EQ(c.problem, "");
  EXPECT_TRUE(c.users_present);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockReleased,
                         ::testing::Values(testsupport::kExclusiveHold,
                                           testsupport::kReservedHold,
                                           testsupport::kSharedHold),
                         testsupport::CaseName());

// A tiny tmpfs in a mount namespace of this test process alone, filled so
// that only a few KiB are left.
class FullDisk : public FaultTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      const std::string why = std::strerror(errno);
      LITEDB_CANNOT_TEST(
          (testsupport::running_as_root()
               ? "no private mount namespace for a small disk here: " + why
               : "a small disk needs root, for a private mount namespace: " +
                     why));
    }
    disk_ = dir_.file("disk");
    fs::create_directory(disk_);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }
  // Fills the disk, then frees `left` bytes of it.
  void fill_leaving(long left) {
    const std::string filler = disk_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    off_t size = 0;
    for (;;) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - left)), 0);
    close(fd);
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDisk, runs_on_a_full_disk_fail_cleanly_and_keep_data) {
  const std::string seed = dir_.file("seed.db");
  make_seeded(seed);
  int failed = 0;
  for (const bool seeded : {false, true}) {
    for (const long left : {0L, 1024L, 4096L, 8192L, 12288L, 16384L, 32768L}) {
      SCOPED_TRACE(std::string(seeded ? "seeded" : "new") + ", bytes left " +
                   std::to_string(left));
      const std::string db = disk_ + "/d.db";
      remove_db(db);
      fs::remove(disk_ + "/filler");
      if (seeded) fs::copy_file(seed, db);
      fill_leaving(left);

      const RunResult r = run_setup(db);
      const FileCheck c = check_file(db, seeded);
      ASSERT_EQ(c.problem, "");
      EXPECT_EQ(unexpected_outcome(r, c.users_present), "");
      if (r.exit_status != 0) {
        ++failed;
        // With -v, the same run says why, and nothing else changes.
        const RunResult v =
            testsupport::run({LITEDB_SETUP_EXE, "-v", db}, dir_.path(),
                             testsupport::Wrapper::none);
        EXPECT_EQ(v.exit_status, r.exit_status);
        EXPECT_EQ(v.out, r.out);
        EXPECT_EQ(v.err, r.err + "litedb-setup: " + db +
                             ": database or disk is full\n");
      }

      fs::remove(disk_ + "/filler");
      ASSERT_NO_FATAL_FAILURE(next_run_succeeds(db, seeded));
    }
  }
  RecordProperty("failed_runs", failed);
  EXPECT_GT(failed, 0) << "the disk was never full enough to matter";
}

// Many runs started at the same instant on one file, as services,
// containers and CI jobs start them: each waits for the others' locks, so
// every run prepares the database, and there is one table users.
struct BurstCase {
  const char *name;
  const char *seed;  // SQL for an existing database, "" for an empty file,
                     // null for none
};

class ManySimultaneousRuns : public FaultTest,
                             public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ManySimultaneousRuns, every_run_prepares_the_database) {
  constexpr std::size_t kRuns = 64;
  const BurstCase &c = GetParam();
  const std::string db = dir_.file("c.db");
  if (c.seed != nullptr) testsupport::write_file(db, "");
  if (c.seed != nullptr && *c.seed != '\0') Db(db).exec(c.seed);
  const std::vector<RunResult> runs = burst(kRuns, "c.db");
  ASSERT_EQ(runs.size(), kRuns);
  for (std::size_t i = 0; i < kRuns; ++i)
    EXPECT_TRUE(prepared(runs[i]))
        << "run " << i << ": " << testsupport::describe(runs[i]);
  const FileCheck file = check_file(db, false);
  EXPECT_EQ(file.problem, "");
  EXPECT_TRUE(file.users_present);
}

constexpr const char *kWalWithUsers =
    "PRAGMA journal_mode=WAL; CREATE TABLE other(x); "
    "CREATE TABLE users(id INTEGER PRIMARY KEY)";
constexpr const char *kRollbackWithUsers =
    "CREATE TABLE other(x); CREATE TABLE users(id INTEGER PRIMARY KEY)";

INSTANTIATE_TEST_SUITE_P(
    Files, ManySimultaneousRuns,
    ::testing::Values(
        BurstCase{"new_path", nullptr}, BurstCase{"empty_file", ""},
        BurstCase{"wal_without_users",
                  "PRAGMA journal_mode=WAL; CREATE TABLE other(x)"},
        BurstCase{"wal_with_users", kWalWithUsers},
        BurstCase{"rollback_journal_with_users", kRollbackWithUsers}),
    testsupport::CaseName());

// A program that commits a row every millisecond, or with no pause, on its
// own connection and thread, with a busy timeout of its own, until it is
// stopped. (One that never pauses can hold a reader off a rollback-journal
// database for longer than any timeout: a reader only gets in between two
// commits.)
class Writer {
 public:
  explicit Writer(const std::string &path, bool pauses = true) : db_(path) {
    sqlite3_busy_timeout(db_.get(), 5000);
    thread_ = std::thread([this, pauses] {
      while (!stop_) {
        if (sqlite3_exec(db_.get(),
                         "BEGIN IMMEDIATE; INSERT INTO other VALUES(1); COMMIT",
                         nullptr, nullptr, nullptr) == SQLITE_OK) {
          ++commits_;
        } else {
          sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (pauses) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Writer() { stop(); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long commits() const { return commits_; }

 private:
  Db db_;
  std::atomic<bool> stop_{false};
  std::atomic<long> commits_{0};
  std::thread thread_;
};

// Runs one after another beside that program: each waits for its locks.
class BesideAWriter : public FaultTest,
                      public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BesideAWriter, every_run_prepares_the_database) {
  constexpr int kRuns = 40;
  const std::string db = dir_.file("w.db");
  ASSERT_NE(GetParam().seed, nullptr) << "beside a writer, the file exists";
  Db(db).exec(GetParam().seed);
  Writer writer(db);
  const long commits_before = writer.commits();
  for (int i = 0; i < kRuns; ++i) {
    const RunResult r = run_setup("w.db");
    EXPECT_TRUE(prepared(r)) << "run " << i << ": " << testsupport::describe(r);
  }
  const long commits_during = writer.commits() - commits_before;
  writer.stop();
  EXPECT_GT(commits_during, 0) << "the writer never wrote: nothing was shown";
  RecordProperty("commits_during_the_runs", static_cast<int>(commits_during));
  const FileCheck file = check_file(db, false);
  EXPECT_EQ(file.problem, "");
  EXPECT_TRUE(file.users_present);
}

INSTANTIATE_TEST_SUITE_P(Files, BesideAWriter,
                         ::testing::Values(BurstCase{"rollback_journal",
                                                     kRollbackWithUsers},
                                           BurstCase{"wal", kWalWithUsers}),
                         testsupport::CaseName());

// Runs released together on a WAL database without users, beside a writer
// that commits back to back: its lock is seldom free. The runs that lose it
// to a sibling, which made users, find it made and exit 0; but in some
// trials no run gets the lock within its wait, and all fail cleanly, as
// litedb-setup(1) says (CliLostRace shows the check itself, run by run).
// What always holds: every run ends in one of the man page's outcomes, the
// file stays sound, and users is there exactly where a run said it is.
// (Beside such a writer a rollback-journal database keeps even readers
// out: there no run gets in.)
TEST_F(FaultTest, burst_beside_a_busy_writer_ends_cleanly) {
  constexpr std::size_t kRuns = 8;
  constexpr int kTrials = 3;
  long found = 0;
  long failed = 0;
  for (int t = 0; t < kTrials; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    const std::string name = "b" + std::to_string(t) + ".db";
    Db(at(name)).exec("PRAGMA journal_mode=WAL; CREATE TABLE other(x)");
    Writer writer(at(name), /*pauses=*/false);
    const std::vector<RunResult> runs = burst(kRuns, name);
    const long commits = writer.commits();
    writer.stop();
    EXPECT_GT(commits, 0) << "the writer never wrote: nothing was shown";
    ASSERT_EQ(runs.size(), kRuns);
    bool any_prepared = false;
    for (std::size_t i = 0; i < kRuns; ++i) {
      const Outcome o = testsupport::outcome_of(runs[i]);
      EXPECT_TRUE(prepared(runs[i]) || o == Outcome::step_failed ||
                  o == Outcome::prepare_failed)
          << "run " << i << ": " << testsupport::describe(runs[i]);
      any_prepared = any_prepared || prepared(runs[i]);
      if (o == Outcome::found) ++found;
      if (!prepared(runs[i])) ++failed;
    }
    const FileCheck file = check_file(at(name), false);
    EXPECT_EQ(file.problem, "");
    EXPECT_EQ(file.users_present, any_prepared);
  }
  RecordProperty("runs_that_found_users_made", static_cast<int>(found));
  RecordProperty("runs_that_failed", static_cast<int>(failed));
}

}  // namespace
