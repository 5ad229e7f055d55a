// SPDX-License-Identifier: MIT
//
// litedb-setup [--] PATH: opens or creates the SQLite database at PATH and
// makes sure it holds the table `users`.
#include <litedb/litedb.h>
#include <litedb/version.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "create_users.h"

namespace {

constexpr const char *kHelp =
    "Usage: litedb-setup [--] PATH\n"
    "Open or create the SQLite database at PATH and make sure it holds the\n"
    "table users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end the options: PATH may then begin with '-'\n"
    "\n"
    "Exit status: 0 once the database is prepared, 255 otherwise.\n"
    "See litedb-setup(1).\n";

// An option, as the system's other tools read one ("--" among them): a
// first argument that begins with '-' and is not "-" alone, which stays a
// path.
bool is_option(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The same text. Not strcmp: the packaged command binds every C library
// symbol it names at each start, and an ordinary path needs none of this.
bool same(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The standard streams, before the first message. Standard output is fully
// buffered when it is not a terminal: the lines would come out at exit,
// after the errors in a merged log, and over the database when it is
// redirected there. Unbuffered, as standard error is, each message is one
// write, made when it is produced. A reader that has gone (`| head`,
// `| true`) must not end the run before the table exists; the failed write
// is then not reported, as the exit status speaks of the database only.
void set_up_streams() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
}

// What the command line asks for.
struct command_line {
  const char *path = nullptr;  // null: none was given
};

// Reads the options, which come before the path; "--" ends them. Only the
// first argument after them is read. Where an option ends the run
// (--help, --version, one it does not know), returns its exit status.
std::optional<int> read_options(int argc, char *argv[], command_line &line) {
  int path_at = 1;
  if (argc > 1 && is_option(argv[1])) {
    if (same(argv[1], "--help")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (same(argv[1], "--version")) {
      std::fputs("litedb-setup " LITEDB_VERSION_STRING "\n", stdout);
      return 0;
    }
    if (!same(argv[1], "--")) {
      std::fputs(kHelp, stderr);
      return -1;
    }
    path_at = 2;
  }
  if (argc > path_at) line.path = argv[path_at];
  return std::nullopt;
}

}  // namespace

int main(int argc, char *argv[]) {
  set_up_streams();
  command_line line;
  if (const std::optional<int> answered = read_options(argc, argv, line))
    return *answered;
  if (line.path == nullptr) {
    std::fputs("Please check your DB path", stderr);
    return -1;
  }

  std::string db_path = line.path;
  const auto dbhand = std::make_unique<litedb>(db_path);

  if (dbhand->litedb_open() != Status::STATUS_OK) {
    std::fputs("Failed to open database\n", stderr);
    return -1;
  }
  std::fputs("Sucess open database\n", stdout);

  const std::string create_tab_sql = LITEDB_CREATE_USERS_SQL;
  // Runs started together (services, containers, CI jobs) meet each other's
  // locks for a few milliseconds: waiting, as Python's sqlite3 does by
  // default, keeps a lost race from being reported as a failure.
  // Exit 0 says the table is there, also after a power cut: SQLite's default
  // commit deletes the journal without syncing its directory, and a journal
  // that comes back rolls the creation back. EXTRA syncs it.
  if (dbhand->set_busy_timeout(LITEDB_SETUP_BUSY_TIMEOUT_MS) !=
          Status::STATUS_OK ||
      dbhand->exec_sql(LITEDB_SETUP_DURABLE_SQL) != Status::STATUS_OK ||
      dbhand->exec_sql(create_tab_sql) != Status::STATUS_OK) {
    std::fputs("faild to create table\n", stderr);
    // A database that was not prepared must not look prepared to a script.
    return -1;
  }
  std::fputs("success create table user\n", stdout);
  return 0;
}
