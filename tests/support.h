// SPDX-License-Identifier: MIT
//
// Helpers shared by the tests: a temporary directory per test, a way to run
// a program and capture what it prints, and a few direct SQLite reads used
// to check what a database file really holds.
#ifndef LITEDB_TESTS_SUPPORT_H
#define LITEDB_TESTS_SUPPORT_H

#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

// The program's messages, letter for letter: scripts match on them.
inline constexpr const char *kUsage = "Please check your DB path";
inline constexpr const char *kOpened = "Sucess open database\n";
inline constexpr const char *kCreated = "success create table user\n";
inline constexpr const char *kOpenFailed = "Failed to open database\n";
inline constexpr const char *kCreateFailed = "faild to create table\n";
inline constexpr const char *kPrepareFailed = "failed to prepare statement\n";
inline constexpr const char *kStepFailed = "failed to step sqlite3\n";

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
  int exit_status = -1;  // 0..255, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Run as user nobody (through setpriv) when we are root.
  bool as_nobody = false;
  // Extra "NAME=value" entries for the program's environment.
  std::vector<std::string> env;
  // Put LITEDB_TEST_WRAPPER, a space-separated command (valgrind, say), in
  // front of the program.
  bool wrap = true;
};

// Runs argv[0] with the given arguments in directory cwd and collects both
// streams.
RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              const RunOptions &options = {});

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

// Starts argv[0] in cwd with its streams sent to the given files, and
// returns its pid. With a gate the child waits behind it before it starts.
int spawn(const std::vector<std::string> &argv, const std::string &cwd,
          const std::string &out_path, const std::string &err_path,
          const Gate *gate = nullptr);
// Waits for pid; 0..255 for an exit, 128 + signal number for a signal.
int wait_exit(int pid);
// The same figure from a status that waitpid() filled in.
int exit_status_of(int wait_status);

bool running_as_root();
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
