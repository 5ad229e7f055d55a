// SPDX-License-Identifier: MIT
//
// Helpers shared by the tests: a temporary directory per test, one way to
// start a program and capture what it prints, the outcomes a run of
// litedb-setup may end with, and direct SQLite reads used to check what a
// database file really holds.
#ifndef LITEDB_TESTS_SUPPORT_H
#define LITEDB_TESTS_SUPPORT_H

#include <litedb/status.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "expected.h"  // the program's messages

namespace testsupport {

// A case of a table of cases is a struct whose first field is its name,
// `const char *name`. Cases print by their name in gtest's messages where
// the struct's namespace says `using testsupport::operator<<;`, and name
// their tests given CaseName() as INSTANTIATE_TEST_SUITE_P's last argument.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(os << c.name) {
  return os << c.name;
}
struct CaseName {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return info.param.name;
  }
};

// What another connection holds while litedb-setup runs on a database
// holding table `other`, left uncommitted: each of SQLite's locks.
struct LockHold {
  const char *name;
  const char *sql;
};
inline constexpr LockHold kExclusiveHold = {
    "exclusive", "BEGIN EXCLUSIVE; INSERT INTO other VALUES(2)"};
inline constexpr LockHold kReservedHold = {
    "reserved", "BEGIN IMMEDIATE; INSERT INTO other VALUES(2)"};
inline constexpr LockHold kSharedHold = {"shared",
                                         "BEGIN; SELECT * FROM other"};
// What creating a table (CREATE TABLE IF NOT EXISTS) meets under each
// hold, the table new or already there.
struct LockCase {
  const char *name;
  const LockHold &hold;
  bool table_exists;
  Status status;
};
inline constexpr LockCase kLockCases[] = {
    {"exclusive_new", kExclusiveHold, false, Status::STATUS_DB_ERR_PREPARE},
    {"reserved_new", kReservedHold, false, Status::STATUS_DB_ERR_STEP},
    {"shared_new", kSharedHold, false, Status::STATUS_DB_ERR_STEP},
    {"exclusive_existing", kExclusiveHold, true, Status::STATUS_DB_ERR_PREPARE},
    {"reserved_existing", kReservedHold, true, Status::STATUS_OK},
    {"shared_existing", kSharedHold, true, Status::STATUS_OK},
};

// Paths whose last component is empty, "." or "..": each names a directory,
// where SQLite alone would fold the component away and create a file.
// Relative to a directory that holds an empty directory `sub`.
struct NamedPath {
  const char *name;
  const char *path;
};
inline constexpr NamedPath kDirectoryPaths[] = {
    {"new_name_with_slash", "new.db/"},
    {"new_name_with_dot", "new.db/."},
    {"new_name_with_dot_dot", "new.db/.."},
    // SQLite folds it to "nowhere", a file it would create.
    {"missing_directory_dot_dot", "nowhere/new.db/.."},
    {"directory_with_slash", "sub/"},
    {"directory_dot", "sub/."},
    {"directory_dot_dot", "sub/.."},
    {"new_name_in_directory_with_slash", "sub/new.db/"},
    {"directory_double_slash", "sub//"},
    {"dot", "."},
    {"dot_dot", ".."},
};

// A fresh directory, removed with everything in it on destruction. Tests
// that look at the file system need one so that nothing they did or did not
// create is hidden by an earlier test's leftovers.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

struct RunResult {
  int exit_status = -1;  // 0..255, 128 + signal number, or -1: never ran
  std::string out;
  std::string err;
};

// Holds children started behind it until release(), so that many can start
// at the same instant.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  void release();
  // In a child: blocks until release().
  void wait_in_child() const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

struct RunOptions {
  // Run as user nobody (through setpriv) when we are root.
  bool as_nobody = false;
  // "NAME=value" entries for the program's environment, replacing any of the
  // same name it would inherit.
  std::vector<std::string> env;
  // Both streams into one pipe, in the order the program wrote them:
  // RunResult::out holds all of it.
  bool merge_streams = false;
  // Standard output, or standard error, opened read-write on this file
  // without truncating it, as the shell's 1<>FILE and 2<>FILE do;
  // RunResult::out or ::err stays empty.
  std::string stdout_file;
  std::string stderr_file;
  // Standard output a pipe that nobody reads: its read end is closed before
  // the program starts, so every write to it fails with EPIPE.
  bool stdout_reader_gone = false;
  // Start only once this gate is released.
  const Gate *gate = nullptr;
};

// What runs the program: named at every start, so that a reader sees which
// runs a wrapper such as valgrind checks.
enum class Wrapper {
  // LITEDB_TEST_WRAPPER, a space-separated command (valgrind, say), in front
  // of the program when it is set.
  test_wrapper,
  // The program alone, whatever LITEDB_TEST_WRAPPER says.
  none,
};

// A started program. A child that failed to start has pid() -1, has already
// failed the test with the reason, and is never signalled or waited for.
// Movable, not copyable; destroying one that still runs kills and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  // Sends sig while the child has not been reaped.
  void kill(int sig) const;
  // True once the child has ended (it is then reaped); never blocks.
  bool ended();
  // Reads both streams to their ends and reaps the child.
  RunResult wait();

 private:
  friend Child start(const std::vector<std::string> &argv,
                     const std::string &cwd, Wrapper wrapper,
                     const RunOptions &options);
  // Kills and reaps a child still running, and closes its pipes.
  void finish();
  void close_fds();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts argv[0] (looked up in PATH) with the given arguments in cwd.
Child start(const std::vector<std::string> &argv, const std::string &cwd,
            Wrapper wrapper, const RunOptions &options = {});
// start(), then wait().
RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              Wrapper wrapper, const RunOptions &options = {});

// The ways a run of litedb-setup may end.
enum class Outcome {
  usage,           // no argument
  created,         // the database holds users: exit 0
  open_failed,     // exit 255
  prepare_failed,  // opened, the table creation did not compile: exit 255
  step_failed,     // opened, the table creation did not finish: exit 255
  unexpected,      // anything else: always a fault
};

// An outcome, its name for test names and failure messages (gtest would
// print the enum as raw bytes), and the exit status and both streams that
// make it.
struct KnownOutcome {
  const char *name = "";
  Outcome outcome = Outcome::unexpected;
  RunResult result;
};

// Every outcome but `unexpected`, each once.
const std::vector<KnownOutcome> &known_outcomes();
// The one of known_outcomes() for o, or null for Outcome::unexpected.
const KnownOutcome *known(Outcome o);
Outcome outcome_of(const RunResult &r);
const char *name(Outcome o);
inline void PrintTo(Outcome o, std::ostream *os) { *os << name(o); }
// The result, readable in a failure message.
std::string describe(const RunResult &r);

// SQLite's sleeps in a started program, as the fault shim counts them.
struct Sleeps {
  long count = -1;  // -1: nothing was counted (the shim never ran)
  long long microseconds = 0;
};

// The environment that loads the fault shim at `shim` into `program` alone
// (as named in its argv[0]; a wrapper in front of it, such as valgrind,
// passes it on) to count its sleeps into `count_file`, and with `skip` to
// skip them: a busy timeout then runs out at once, as SQLite adds up the
// sleeps it asks for, not the time that passed.
std::vector<std::string> sleep_counting_env(const std::string &shim,
                                            const std::string &program,
                                            const std::string &count_file,
                                            bool skip);
// The line exec_sql writes to standard error with each result.
std::string stderr_line(Status s);

// The busy timeout of litedb-setup, as its man page states: how long, by
// SQLite's count, a call waits for another connection's lock.
inline constexpr long long kCommandBusyTimeoutUs = 5'000'000;
// What the shim counted into count_file so far.
Sleeps sleeps_in(const std::string &count_file);
// The ASAN_OPTIONS entry that lets a sanitized program start with the shim
// preloaded ahead of ASan's runtime (the shim only forwards calls).
std::string asan_options_for_preload();

bool running_as_root();
// True under CI=true. There a test that cannot do what it tests has tested
// nothing, so it fails rather than skips: see LITEDB_CANNOT_TEST.
bool under_ci();

// Skips the test with its reason, or under CI fails it with that reason
// (as tests/skip.sh does for the scripts). For what a machine may lack: a
// tool, a privilege, a kernel feature. Not for memory: a machine smaller
// than the suite needs skips what it cannot hold, CI included, where
// tests/fault/small_memory.sh runs the suite small on purpose.
#define LITEDB_CANNOT_TEST(reason)                         \
  do {                                                     \
    if (::testsupport::under_ci())                         \
      GTEST_FAIL() << "cannot run under CI: " << (reason); \
    GTEST_SKIP() << (reason);                              \
  } while (false)
// Bytes this process may still use: the least of the kernel's MemAvailable
// and what each enclosing memory cgroup (v1 or v2) has left below its limit.
std::uint64_t available_memory();
// Makes a directory usable by nobody (tests that drop privileges need it).
void open_up(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);

// A connection of the test's own, closed on destruction.
class Db {
 public:
  explicit Db(const std::string &path,
              int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~Db();
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  sqlite3 *get() const { return db_; }
  // Runs one or more statements; fails the test on error.
  void exec(const std::string &sql);
  // Result rows of a query, each row's columns joined by '|', rows by ','.
  std::string query(const std::string &sql);

 private:
  sqlite3 *db_ = nullptr;
};

}  // namespace testsupport

#endif  // LITEDB_TESTS_SUPPORT_H
