// SPDX-License-Identifier: MIT
// As in SQLite, assert() is opt-in: the invariants are checked in a debug
// build (LITEDB_DEBUG, which CMake's Debug sets), never in what ships.
#if !defined(LITEDB_DEBUG) && !defined(NDEBUG)
#define NDEBUG 1
#endif

#include <litedb/litedb.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

const std::string litedb::SQL_TEXT_FETCH_ALL_TABLE_NAME =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
    "'sqlite_%';";

namespace {

// The path is read through views: each of std::string's members that
// libstdc++ keeps out of line is one more symbol for the loader to bind at
// every start of a command that links this.

// Debian's SQLite reads a name beginning with "file:" as a URI even without
// SQLITE_OPEN_URI, where query parameters can switch off locking or pick
// another VFS. "./" keeps it the file of that exact name. The match is
// case-sensitive, as SQLite's is.
bool read_as_uri(std::string_view path) { return path.rfind("file:", 0) == 0; }

// A last component that is empty, "." or ".." names a directory. SQLite
// would fold it away textually and create "dir" for "dir/" or "dir/.".
bool names_a_directory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() || path == "." || path == "..";
}

// How the authorizer answers while exec_sql compiles a text only to judge
// it. SQLite carries out many pragmas while it compiles them, so compiling
// to find out what a text is would already change the connection.
//
// A pragma without a value only reads, wherever it stands, and compiles as
// usual: so do the statements that SQLite's modules prepare for themselves
// while a table connects (fts3's PRAGMA 'main'.page_size). What one still
// does at prepare is SQLite's housekeeping: PRAGMA shrink_memory frees the
// cache, and a pragma that names `temp` or checks every schema
// (PRAGMA temp.page_size, integrity_check) opens the temp database. At step
// some do real work (optimize, wal_checkpoint, incremental_vacuum), which
// the step's own rules cover, as for any statement.
enum class compile_rule {
  // The first statement, which SQLite compiles to find where it ends. A
  // pragma that carries a value compiles to nothing.
  hold_off_valued_pragmas,
  // The statement once judged, compiled to run: every action as written.
  as_written,
  // What follows it, which only has to be found empty or not: every other
  // action is denied, so that compiling stops as early as SQLite asks:
  // before it opens the temp database for most statements that name it
  // (not ANALYZE temp), before it connects a table for most.
  deny_all_but_reading_pragmas,
};

// One compile of exec_sql's, under its rule, and what the authorizer met.
struct ruled_compile {
  sqlite3 *conn = nullptr;
  compile_rule rule = compile_rule::hold_off_valued_pragmas;
  // A pragma that carries a value compiled to nothing.
  bool ignored_a_valued_pragma = false;
  // The compile met a pragma: the statement's own, or one a module prepared
  // while a table connected (which makes the step guarded, at the cost of a
  // savepoint only).
  bool met_a_pragma = false;
  // The compile this one runs inside, on this thread.
  ruled_compile *outer = nullptr;
};

// exec_sql's compile running on this thread, or null. SQLite calls the
// authorizer synchronously, on the thread that prepares, and a module's own
// prepare inside a compile runs there too; so two handles compiling on two
// threads never see each other's rule. Internal linkage: no TLS symbol
// leaves the library.
thread_local ruled_compile *current_compile = nullptr;

// Installed once per connection, with the connection as its user data.
int authorize(void *conn, int action, const char * /*arg1*/, const char *value,
              const char * /*db_name*/, const char * /*trigger*/) {
  ruled_compile *const c = current_compile;
  if (c == nullptr || c->conn != conn) return SQLITE_OK;
  if (c->rule == compile_rule::as_written) return SQLITE_OK;
  if (action == SQLITE_PRAGMA) {
    c->met_a_pragma = true;
    if (value == nullptr) return SQLITE_OK;
  }
  if (c->rule == compile_rule::deny_all_but_reading_pragmas) return SQLITE_DENY;
  if (action != SQLITE_PRAGMA) return SQLITE_OK;
  c->ignored_a_valued_pragma = true;
  return SQLITE_IGNORE;
}

// Compiles the first statement of [text, end) under c's rule. The compile
// it replaces is put back: a compile may run another handle's exec_sql.
int compile_under(ruled_compile &c, const char *text, const char *end,
                  sqlite3_stmt **out, const char **tail) {
  c.outer = current_compile;
  current_compile = &c;
  const int ret = sqlite3_prepare_v3(c.conn, text, static_cast<int>(end - text),
                                     0, out, tail);
  current_compile = c.outer;
  return ret;
}

// True while exec_sql compiles a text on db, on this thread: a module's
// connect, or a borrower's statement it runs, is inside that compile.
bool compiling_on(const sqlite3 *db) {
  for (const ruled_compile *c = current_compile; c != nullptr; c = c->outer)
    if (c->conn == db) return true;
  return false;
}

// True when [text, end) compiles to no statement at all. SQLite stops
// reading at a NUL byte, so its tail then falls short of the end: this is
// the one guard against a NUL, which would hide the rest of the text.
bool nothing_follows(sqlite3 *db, const char *text, const char *end) {
  if (text == end) return true;
  ruled_compile rest{db, compile_rule::deny_all_but_reading_pragmas};
  sqlite3_stmt *next = nullptr;
  const char *tail = nullptr;
  const bool empty =
      compile_under(rest, text, end, &next, &tail) == SQLITE_OK &&
      next == nullptr && tail == end;
  sqlite3_finalize(next);
  return empty;
}

// Stepping such a statement commits its change before the row comes back,
// and a failure would then be reported for work that was done. SQLite's
// verdict covers what the statement writes itself; the savepoint in
// step_guarded() covers what it writes through a virtual table or a
// function.
bool writes_and_yields_rows(sqlite3_stmt *stmt) {
  return sqlite3_column_count(stmt) > 0 && sqlite3_stmt_readonly(stmt) == 0;
}

Status failed_to_prepare() {
  std::fputs("failed to prepare statement\n", stderr);
  return Status::STATUS_DB_ERR_PREPARE;
}

Status failed_to_step() {
  std::fputs("failed to step sqlite3\n", stderr);
  return Status::STATUS_DB_ERR_STEP;
}

bool in_transaction(sqlite3 *db) { return sqlite3_get_autocommit(db) == 0; }

// Runs one of the statements that end the guard. An allocation that failed
// may succeed the next time, so out of memory earns it one more try; any
// other failure (a lock, an I/O error) would only repeat.
bool exec_guard_end(sqlite3 *db, const char *sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOMEM && in_transaction(db))
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK;
}

// The guards SQLite would not let the class end: it refused even the
// ROLLBACK, as under persistent out-of-memory, and the guard's savepoint
// stays open. Each later exec_sql on such a connection undoes it first.
// Kept beside the connections, not in the class, whose three fields are its
// layout. A guarded step sets room aside before it runs, so that recording
// its guard never allocates; nothing else touches the registry while it is
// empty, not even its lock. That lock is a flag spun on, held for a few
// instructions: a mutex's calls, or std::mutex's std::system_error, would
// be symbols the loader binds at every start of a program that links this.
class unfinished_guards {
 public:
  struct guard {
    sqlite3 *db;
    bool outermost;  // its savepoint is the transaction
  };

  // Before a guarded step: room for one more. False where there is no
  // memory for it; then the step must not run.
  bool reserve() {
    const hold locked(lock_);
    if (used_ + reserved_ == capacity_) {
      const std::size_t grown = capacity_ == 0 ? 4 : 2 * capacity_;
      auto *const more = static_cast<guard *>(
          ::operator new(grown * sizeof(guard), std::nothrow));
      if (more == nullptr) return false;
      if (used_ > 0) std::memcpy(more, guards_, used_ * sizeof(guard));
      give_back(guards_, capacity_);
      guards_ = more;
      capacity_ = grown;
    }
    ++reserved_;
    return true;
  }
  // After it: the room is given back, or the guard left unfinished (where
  // not null) takes it.
  void settle(const guard *left) {
    const hold locked(lock_);
    assert(reserved_ > 0);
    --reserved_;
    if (left == nullptr) return;
    assert(used_ + reserved_ < capacity_);
    guards_[used_++] = *left;
    any_.store(true, std::memory_order_release);
  }
  // Takes db's unfinished guard out into *left, its room kept set aside, as
  // for a guarded step: settle() then gives it back, or records the guard
  // again. One load while there is none in the process.
  bool take(const sqlite3 *db, guard *left) {
    if (!any_.load(std::memory_order_acquire)) return false;
    const hold locked(lock_);
    guard *const end = guards_ + used_;
    guard *const g =
        std::find_if(guards_, end, [db](const guard &u) { return u.db == db; });
    if (g == end) return false;
    *left = *g;
    *g = *(end - 1);
    --used_;
    ++reserved_;
    any_.store(used_ > 0, std::memory_order_release);
    return true;
  }

 private:
  // With the sized delete where the compiler has it, which is the one a
  // program of ours already calls (std::string's).
  static void give_back(guard *g, std::size_t count) {
    if (g == nullptr) return;
#if defined(__cpp_sized_deallocation)
    ::operator delete(g, count * sizeof(guard));
#else
    (void)count;
    ::operator delete(g);
#endif
  }

  struct hold {
    explicit hold(std::atomic_flag &f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~hold() { f_.clear(std::memory_order_release); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
    std::atomic_flag &f_;
  };

  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::atomic<bool> any_{false};
  guard *guards_ = nullptr;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
  std::size_t capacity_ = 0;
};

unfinished_guards unfinished;

// Where the guard's savepoint goes once the statement has stepped.
enum class guard_end {
  // RELEASE: the statement finished, or failed keeping what it asked SQLite
  // to keep (OR FAIL). Outside a transaction this is the commit.
  keep,
  // ROLLBACK TO, or ROLLBACK where the savepoint is the transaction: a row
  // came back, or the statement failed and SQLite has undone it (then the
  // file stays byte for byte as a plain connection leaves it, where a
  // RELEASE would write a commit of nothing).
  undo,
  // Nothing: SQLite has ended the transaction, savepoint and all (OR
  // ROLLBACK, RAISE(ROLLBACK), or an error it answers so, such as an I/O
  // error or running out of memory).
  gone,
};

// A statement that fails with ABORT, the default, leaves the connection's
// count of changed rows at 0; one that fails keeping rows (OR FAIL,
// RAISE(FAIL)) leaves the rows it kept, which also added to the total.
guard_end end_after_step(sqlite3 *db, int ret, bool writes, int total_before) {
  if (!in_transaction(db)) return guard_end::gone;
  if (ret == SQLITE_DONE) return guard_end::keep;
  const bool kept_rows = writes && ret != SQLITE_ROW &&
                         sqlite3_changes(db) > 0 &&
                         sqlite3_total_changes(db) != total_before;
  return kept_rows ? guard_end::keep : guard_end::undo;
}

// Undoes the guard's savepoint. Inside the caller's transaction, where that
// fails, it ends the caller's transaction, as SQLite itself does on running
// out of memory. False where SQLite refused even the ROLLBACK: the guard is
// unfinished, its savepoint open.
bool undo_guard(sqlite3 *db, bool outermost) {
  assert(in_transaction(db));
  if (!outermost) {
    if (exec_guard_end(db, "ROLLBACK TO litedb_row_guard") &&
        exec_guard_end(db, "RELEASE litedb_row_guard"))
      return true;
    if (!in_transaction(db)) return true;
  }
  return exec_guard_end(db, "ROLLBACK") || !in_transaction(db);
}

// Steps stmt once inside a savepoint, which outside a transaction is the
// transaction, and undoes what it wrote where the call reports a failure:
// a row came back (a row is reported as a failure), or the step failed.
Status step_guarded(sqlite3 *db, sqlite3_stmt *stmt) {
  const bool outermost = !in_transaction(db);
  const bool writes = sqlite3_stmt_readonly(stmt) == 0;
  if (!unfinished.reserve()) return failed_to_step();
  // Nothing has run when it fails; SQLite's rule for running out of memory
  // may have ended the caller's transaction, which autocommit shows.
  if (sqlite3_exec(db, "SAVEPOINT litedb_row_guard", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    unfinished.settle(nullptr);
    return failed_to_step();
  }
  const int total_before = sqlite3_total_changes(db);
  const int ret = sqlite3_step(stmt);
  // A writer stopped at a row is still in progress, and no savepoint can be
  // released or rolled back to while one is.
  sqlite3_reset(stmt);

  guard_end end = end_after_step(db, ret, writes, total_before);
  if (end == guard_end::keep) {
    if (exec_guard_end(db, "RELEASE litedb_row_guard")) {
      unfinished.settle(nullptr);
      return ret == SQLITE_DONE ? Status::STATUS_OK : failed_to_step();
    }
    // Outside a transaction this was the commit: another connection's lock
    // refused it, and it is undone; an I/O error in it ended the transaction.
    end = in_transaction(db) ? guard_end::undo : guard_end::gone;
  }
  const bool ended = end == guard_end::gone || undo_guard(db, outermost);
  assert(!ended || !outermost || !in_transaction(db));
  const unfinished_guards::guard left{db, outermost};
  unfinished.settle(ended ? nullptr : &left);
  return failed_to_step();
}

// Steps stmt once. A statement that may yield rows runs guarded, undone
// when a row comes back: those with columns may, and so may one that writes
// through a pragma, its own or a module's: PRAGMA incremental_vacuum has no
// columns, and yields a row for each page it frees. Where the step fails
// instead, a statement that only reads is undone too (it may have written
// through a virtual table or ANALYZE), and one that writes keeps what SQLite
// keeps of it unguarded (OR FAIL keeps the rows before the failure).
Status step_once(sqlite3 *db, sqlite3_stmt *stmt, bool met_a_pragma) {
  const bool may_yield_rows =
      sqlite3_column_count(stmt) > 0 ||
      (met_a_pragma && sqlite3_stmt_readonly(stmt) == 0);
  if (may_yield_rows) return step_guarded(db, stmt);
  return sqlite3_step(stmt) == SQLITE_DONE ? Status::STATUS_OK
                                           : failed_to_step();
}

// exec_sql past its checks: fills stmt, which the caller finalizes.
Status prepare_and_step(sqlite3 *db, sqlite3_stmt *&stmt, const char *text,
                        const char *end) {
  // SQLite's parser finds where the first statement ends; with the pragmas
  // that set something held off, compiling has no effect on the connection.
  ruled_compile judged{db, compile_rule::hold_off_valued_pragmas};
  const char *tail = nullptr;
  if (compile_under(judged, text, end, &stmt, &tail) != SQLITE_OK)
    return failed_to_prepare();
  if (!nothing_follows(db, tail, end)) return failed_to_prepare();
  // Blanks and comments compile to no statement: a step that cannot finish,
  // not a prepare error.
  if (stmt == nullptr) return failed_to_step();

  // Only now is the text known to be one statement, so only now may a
  // pragma take effect. An EXPLAIN runs as judged: the pragma it explains
  // would take effect if it were compiled for real.
  if (judged.ignored_a_valued_pragma && sqlite3_stmt_isexplain(stmt) == 0) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    ruled_compile real{db, compile_rule::as_written};
    const char *real_tail = nullptr;
    const int ret = compile_under(real, text, tail, &stmt, &real_tail);
    // A pragma acts as it compiles, after reading the schema: a compile
    // that ran out of memory may have stopped after the pragma acted (one
    // that sets the heap limit below what is in use always does), while
    // one that could not read the schema stopped before.
    if (ret == SQLITE_NOMEM) return failed_to_step();
    if (ret != SQLITE_OK) return failed_to_prepare();
    // It compiled the same text as the judged compile did.
    assert(stmt != nullptr && real_tail == tail);
  }
  if (writes_and_yields_rows(stmt)) return failed_to_step();
  return step_once(db, stmt, judged.met_a_pragma);
}

}  // namespace

litedb::litedb(std::string &db_name) : _db_path_name(std::move(db_name)) {}

litedb::~litedb() {
  if (stmt != nullptr) sqlite3_finalize(stmt);
  if (db != nullptr) {
    // A guard left unfinished is rolled back with the rest.
    unfinished_guards::guard left{};
    if (unfinished.take(db, &left)) unfinished.settle(nullptr);
    sqlite3_close_v2(db);
  }
}

Status litedb::litedb_open() {
  if (_db_path_name.empty()) return Status::STATUS_INNER_ERR;
  if (db != nullptr) return Status::STATUS_OK;
  // SQLite would stop at the NUL and open some other file.
  if (std::strlen(_db_path_name.c_str()) != _db_path_name.size() ||
      names_a_directory(_db_path_name))
    return Status::STATUS_INNER_ERR;

  const std::string in_this_directory =
      read_as_uri(_db_path_name) ? "./" + _db_path_name : std::string();
  const int ret = sqlite3_open_v2(
      in_this_directory.empty() ? _db_path_name.c_str()
                                : in_this_directory.c_str(),
      &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (ret != SQLITE_OK) {
    // SQLite hands back a handle even when it fails; close it now so that a
    // failed open leaves the object closed.
    sqlite3_close_v2(db);
    db = nullptr;
    return Status::STATUS_INNER_ERR;
  }
  // Once, here: setting an authorizer expires every prepared statement.
  sqlite3_set_authorizer(db, authorize, db);
  return Status::STATUS_OK;
}

Status litedb::set_busy_timeout(int milliseconds) {
  if (!is_db_open()) return Status::STATUS_DB_DB_NOT_OPEN;
  // SQLite would take a negative value as 0 and silently stop waiting.
  if (milliseconds < 0) return Status::STATUS_INVALIED_PARAMS;
  sqlite3_busy_timeout(db, milliseconds);
  return Status::STATUS_OK;
}

Status litedb::exec_sql(std::string sql) {
  if (!is_db_open()) return Status::STATUS_DB_DB_NOT_OPEN;
  // A call from inside this object's own call (a function during its step,
  // a module's connect during its compile) would overwrite the one
  // statement slot.
  if (stmt != nullptr || compiling_on(db)) return failed_to_prepare();
  // The guard an earlier call could not end: nothing runs until it is.
  unfinished_guards::guard left{};
  if (unfinished.take(db, &left)) {
    const bool undone = !in_transaction(db) || undo_guard(db, left.outermost);
    unfinished.settle(undone ? nullptr : &left);
    if (!undone) return failed_to_step();
  }

  // A longer text would have its length cut when converted, and a different
  // statement would run. SQLite itself refuses a text over its own length
  // limit (10^9 bytes as Debian builds it) when it compiles it.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return failed_to_prepare();

  const Status result =
      prepare_and_step(db, stmt, sql.data(), sql.data() + sql.size());
  sqlite3_finalize(stmt);
  stmt = nullptr;
  return result;
}
