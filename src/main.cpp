// SPDX-License-Identifier: MIT
//
// litedb-setup [-v] [--] PATH: opens or creates the SQLite database at PATH
// and makes sure it holds the table `users`.
#include <litedb/litedb.h>
#include <litedb/version.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "create_users.h"
#include "give_back.h"

namespace {

constexpr const char *kHelp =
    "Usage: litedb-setup [-v] [--] PATH\n"
    "Open or create the SQLite database at PATH and make sure it holds the\n"
    "table users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER).\n"
    "\n"
    "  -v, --verbose  after a failure, say why on standard error:\n"
    "                 litedb-setup: PATH: REASON\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --             end the options: PATH may then begin with '-'\n"
    "\n"
    "Exit status: 0 once the database is prepared, 255 otherwise; 1 when\n"
    "this help or the version cannot be written.\n"
    "See litedb-setup(1).\n";

// Whether `users` is in the main database, as CREATE TABLE IF NOT EXISTS
// finds it: a table, a virtual table or a view, the name in any ASCII case.
constexpr const char *kUsersThereSql =
    "SELECT 1 FROM sqlite_master WHERE name = 'users' COLLATE NOCASE "
    "AND type IN ('table', 'view')";

// An option, as the system's other tools read one ("--" among them): an
// argument that begins with '-' and is not "-" alone, which stays a path.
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

// A line of text put together in memory of its own, for one write. Not
// std::string: its growth is symbols of libstdc++ that the loader binds at
// every start of the packaged command, which binds all at once.
class line {
 public:
  line() = default;
  ~line() { release(); }
  line(const line &) = delete;
  line &operator=(const line &) = delete;

  line &add(const char *text, std::size_t length) {
    if (size_ + length + 1 > capacity_) grow(size_ + length + 1);
    std::memcpy(data_ + size_, text, length);
    size_ += length;
    data_[size_] = '\0';
    return *this;
  }
  line &add(const char *text) { return add(text, std::strlen(text)); }
  // The text as a person can read it in a terminal or a log, one line: a
  // backslash doubled, a newline as \n, a tab as \t, any other control
  // byte as a backslash and three octal digits (\033). Other bytes stay
  // as given.
  line &add_readable(const char *text) {
    for (const char *c = text; *c != '\0'; ++c) {
      const auto b = static_cast<unsigned char>(*c);
      if (b >= 0x20 && b != 0x7f && b != '\\') {
        add(c, 1);
        continue;
      }
      char escaped[4] = {'\\', '\\', '\0', '\0'};
      std::size_t length = 2;
      if (b == '\n') {
        escaped[1] = 'n';
      } else if (b == '\t') {
        escaped[1] = 't';
      } else if (b != '\\') {
        escaped[1] = static_cast<char>('0' + (b >> 6));
        escaped[2] = static_cast<char>('0' + ((b >> 3) & 7));
        escaped[3] = static_cast<char>('0' + (b & 7));
        length = 4;
      }
      add(escaped, length);
    }
    return *this;
  }

  const char *c_str() const { return data_ != nullptr ? data_ : ""; }
  void write_to(std::FILE *stream) const {
    std::fwrite(c_str(), 1, size_, stream);
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ < 64 ? 64 : 2 * capacity_;
    if (capacity < needed) capacity = needed;
    auto *const more = static_cast<char *>(::operator new(capacity));
    if (size_ > 0) std::memcpy(more, data_, size_ + 1);
    release();
    data_ = more;
    capacity_ = capacity;
  }
  void release() { give_back(data_, capacity_); }

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

bool write(const char *text, std::size_t length, std::FILE *stream) {
  return std::fwrite(text, 1, length, stream) == length;
}

// --verbose's line: "litedb-setup: PATH: REASON".
// The reason is escaped too: SQLite's message can quote the file's own
// bytes ("malformed database schema (NAME)").
void explain(const char *path, const char *reason) {
  line l;
  l.add("litedb-setup: ").add_readable(path).add(": ").add_readable(reason);
  l.add("\n");
  l.write_to(stderr);
}

// The system's objection to opening PATH read-write or creating it, as an
// errno value; 0 where it has none (SQLite refused the file itself). Found
// anew, touching nothing: the class has closed SQLite's handle, and for an
// empty path or one that names a directory never called SQLite. Where the
// file is missing, its directory answers: SQLite's own errno would then be
// that of its read-only retry, "No such file" for a directory it may not
// write.
int system_objection(const char *path) {
  if (*path == '\0') return ENOENT;
  line as_directory;
  as_directory.add(path).add("/");
  if (access(as_directory.c_str(), F_OK) == 0) return EISDIR;
  // Readable is enough: SQLite opens a file it may not write read-only.
  if (access(path, R_OK) == 0) return 0;
  if (errno != ENOENT) return errno;
  std::size_t directory_length = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i)
    if (path[i] == '/') directory_length = i + 1;
  line directory;
  if (directory_length == 0) {
    directory.add(".");
  } else {
    directory.add(path, directory_length);
  }
  return access(directory.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// A connection of the command's own on PATH, which the caller closes; a
// relative name is given as "./name", so that it is never a URI.
sqlite3 *open_anew(const char *path, int flags) {
  line name;
  name.add(*path == '/' ? "" : "./").add(path);
  sqlite3 *db = nullptr;
  sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  return db;
}

// --verbose's line after a failed open: the system's reason, or else
// SQLite's, from an open that cannot create the file (a FIFO, whose read
// fails; a path longer than SQLite takes).
void explain_failed_open(const char *path) {
  if (const int objection = system_objection(path)) {
    explain(path, std::strerror(objection));
    return;
  }
  sqlite3 *const db = open_anew(path, SQLITE_OPEN_READWRITE);
  explain(path, sqlite3_errmsg(db));
  sqlite3_close_v2(db);
}

// After a creation that another connection stood in the way of (its lock
// held past the wait, its schema changes), this run having written
// nothing: whether `users` is there all the same, made meanwhile by one
// that won the write lock. A check of the run's goal, by reading (in WAL a
// read never waits for a writer), not a retry of its write; it prints
// nothing. Not after any other failure: an I/O error after the commit
// leaves a table whose durability no one has seen to. Read on a connection
// of its own, from the file as it is now: the run's cache may hold a first
// page that the file no longer has, its own failure line written over it
// (2<>PATH).
bool made_by_another(sqlite3 *run, const char *path) {
  const int code = sqlite3_errcode(run);
  if (code != SQLITE_BUSY && code != SQLITE_LOCKED && code != SQLITE_SCHEMA &&
      code != SQLITE_PROTOCOL)
    return false;
  sqlite3 *const db = open_anew(path, SQLITE_OPEN_READONLY);
  if (db == nullptr) return false;  // no memory for a connection
  sqlite3_busy_timeout(db, LITEDB_SETUP_BUSY_TIMEOUT_MS);
  sqlite3_stmt *stmt = nullptr;
  const bool there = sqlite3_prepare_v3(db, kUsersThereSql, -1, 0, &stmt,
                                        nullptr) == SQLITE_OK &&
                     sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return there;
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

// --help's or --version's text on standard output: exit 0, or where it
// cannot be written (a full disk, a reader gone) 1 and the reason, as GNU
// tools do.
int show(const char *text) {
  if (write(text, std::strlen(text), stdout)) return 0;
  line l;
  l.add("litedb-setup: write error: ").add(std::strerror(errno)).add("\n");
  l.write_to(stderr);
  return 1;
}

// What the command line asks for.
struct command_line {
  const char *path = nullptr;  // null: none was given
  bool verbose = false;
};

// Reads the options, which come before the path; "--" ends them. Only the
// first argument after them is read. Where an option ends the run
// (--help, --version, one it does not know), returns its exit status.
std::optional<int> read_options(int argc, char *argv[], command_line &options) {
  int at = 1;
  for (; at < argc && is_option(argv[at]); ++at) {
    const char *const arg = argv[at];
    if (same(arg, "--")) {
      ++at;
      break;
    }
    if (same(arg, "-v") || same(arg, "--verbose")) {
      options.verbose = true;
    } else if (same(arg, "--help")) {
      return show(kHelp);
    } else if (same(arg, "--version")) {
      return show("litedb-setup " LITEDB_VERSION_STRING "\n");
    } else {
      line refusal;
      refusal.add("litedb-setup: unknown option '").add_readable(arg);
      refusal.add("'\n").add(kHelp);
      refusal.write_to(stderr);
      return -1;
    }
  }
  if (at < argc) options.path = argv[at];
  return std::nullopt;
}

// The durable pragma, then the table. Runs started together (services,
// containers, CI jobs) meet each other's locks for a few milliseconds:
// waiting, as Python's sqlite3 does by default, keeps a lost race from
// being reported as a failure. Exit 0 says the table is there, also after
// a power cut: SQLite's default commit deletes the journal without syncing
// its directory, and a journal that comes back rolls the creation back.
// EXTRA syncs it.
bool create_users(litedb &db, const std::string &create_tab_sql) {
  // A copy through the text, not the copy constructor: that is one more
  // symbol of libstdc++ for the loader to bind at every start.
  return db.set_busy_timeout(LITEDB_SETUP_BUSY_TIMEOUT_MS) ==
             Status::STATUS_OK &&
         db.exec_sql(LITEDB_SETUP_DURABLE_SQL) == Status::STATUS_OK &&
         db.exec_sql(std::string(create_tab_sql.data(),
                                 create_tab_sql.size())) == Status::STATUS_OK;
}

}  // namespace

int main(int argc, char *argv[]) {
  set_up_streams();
  command_line options;
  if (const std::optional<int> answered = read_options(argc, argv, options))
    return *answered;
  if (options.path == nullptr) {
    std::fputs("Please check your DB path", stderr);
    return -1;
  }

  std::string db_path = options.path;
  const auto dbhand = std::make_unique<litedb>(db_path);

  if (dbhand->litedb_open() != Status::STATUS_OK) {
    std::fputs("Failed to open database\n", stderr);
    if (options.verbose) explain_failed_open(options.path);
    return -1;
  }
  std::fputs("Sucess open database\n", stdout);

  const std::string create_tab_sql = LITEDB_CREATE_USERS_SQL;
  if (!create_users(*dbhand, create_tab_sql)) {
    // SQLite's message for the call that failed, before the check replaces
    // it.
    line reason;
    if (options.verbose) reason.add(sqlite3_errmsg(dbhand->get_db_handler()));
    const bool there = made_by_another(dbhand->get_db_handler(), options.path);
    if (!there) std::fputs("faild to create table\n", stderr);
    if (options.verbose) explain(options.path, reason.c_str());
    // A database that was not prepared must not look prepared to a script.
    if (!there) return -1;
  }
  std::fputs("success create table user\n", stdout);
  return 0;
}
