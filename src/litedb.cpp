// SPDX-License-Identifier: MIT
//
// exec_sql, in the order it runs:
//   1. the judge: the text compiled with the pragmas that set something
//      held off, and what follows its first statement compiled with every
//      action denied; only one statement goes on (prepare_and_step);
//   2. the real compile, where the judge held a pragma off;
//   3. the step: plain, or guarded by a savepoint where the statement may
//      yield rows (step_once, step_guarded);
//   4. the guard's end: RELEASE, or the undo (undo_guard); a guard SQLite
//      would not let end is recorded (unfinished_guards.h) and undone first
//      by the next call.
//
// As in SQLite, assert() is opt-in: the invariants are checked in a debug
// build (LITEDB_DEBUG, which CMake's Debug sets), never in what ships.
#if !defined(LITEDB_DEBUG) && !defined(NDEBUG)
#define NDEBUG 1
#endif

#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "give_back.h"
#include "unfinished_guards.h"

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

// "./" and a name read as a URI, NUL-terminated, for as long as SQLite
// opens it; null where that memory could not be had. Not std::string's
// operator+: its growth is symbols of libstdc++ that the loader binds at
// every start of a program on the shared library.
class prefixed {
 public:
  explicit prefixed(std::string_view path)
      : size_(read_as_uri(path) ? path.size() + 3 : 0) {
    if (size_ == 0) return;
    text_ = static_cast<char *>(::operator new(size_, std::nothrow));
    if (text_ == nullptr) return;
    text_[0] = '.';
    text_[1] = '/';
    std::memcpy(text_ + 2, path.data(), path.size());
    text_[size_ - 1] = '\0';
  }
  ~prefixed() { give_back(text_, size_); }
  prefixed(const prefixed &) = delete;
  prefixed &operator=(const prefixed &) = delete;

  bool wanted() const { return size_ != 0; }
  const char *get() const { return text_; }

 private:
  std::size_t size_;
  char *text_ = nullptr;
};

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

// The innermost of exec_sql's calls and compiles running on this thread,
// or null; each links to the one it runs inside. SQLite calls the
// authorizer synchronously, on the thread that prepares, and a module's own
// prepare inside a compile runs there too; so two handles compiling on two
// threads never see each other's rule. Internal linkage: no TLS symbol
// leaves the library.
// Initial-exec where the compiler has the attribute: one pointer of static
// TLS, for which glibc keeps room in libraries loaded later, read without
// __tls_get_addr, which is one more symbol to bind at every start.
#if defined(__GNUC__) && defined(__PIC__)
#define LITEDB_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define LITEDB_TLS_MODEL
#endif
thread_local ruled_compile *current_compile LITEDB_TLS_MODEL = nullptr;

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

// exec_sql's call on db, marked as running on this thread until it
// returns. Its compiles run inside it under their own rules; elsewhere in
// the call every action is as written, as outside any call.
class call_on_thread {
 public:
  explicit call_on_thread(sqlite3 *db)
      : call_{db, compile_rule::as_written, false, false, current_compile} {
    current_compile = &call_;
  }
  ~call_on_thread() { current_compile = call_.outer; }
  call_on_thread(const call_on_thread &) = delete;
  call_on_thread &operator=(const call_on_thread &) = delete;

 private:
  ruled_compile call_;
};

// True while a call of exec_sql on db runs on this thread: whatever calls
// back into the object runs inside it (a hook during the undo of a guard, a
// function or a trace callback during a step, a module's connect during a
// compile).
bool running_on(const sqlite3 *db) {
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

// The statements that open, end or undo the guard are compiled apart from
// their step. Only a compile is tried again, where it ran out of memory:
// nothing has run then. A step is never repeated: one that failed may have
// acted (a RELEASE that is the commit and fails has already rolled the
// transaction back, and a second would commit nothing and report success).
int compile_retrying(sqlite3 *db, const char *sql, sqlite3_stmt **out) {
  int rc = sqlite3_prepare_v3(db, sql, -1, 0, out, nullptr);
  if (rc == SQLITE_NOMEM) rc = sqlite3_prepare_v3(db, sql, -1, 0, out, nullptr);
  return rc;
}

// Steps s once and finalizes it: SQLITE_OK where it ran to completion.
int step_and_finalize(sqlite3_stmt *s) {
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int run_guard_statement(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  const int rc = compile_retrying(db, sql, &s);
  return rc == SQLITE_OK ? step_and_finalize(s) : rc;
}

// The process's record, never destroyed: a litedb destroyed during static
// destruction, in whatever order, still finds it whole. The exit gives its
// memory back.
union never_destroyed {
  constexpr never_destroyed() : record() {}
  ~never_destroyed() {}  // NOLINT(modernize-use-equals-default): must not
                         // destroy the record
  never_destroyed(const never_destroyed &) = delete;
  never_destroyed &operator=(const never_destroyed &) = delete;
  unfinished_guards record;
};
never_destroyed record_storage;
unfinished_guards &unfinished = record_storage.record;

// A statement that fails with ABORT, the default, leaves the connection's
// count of changed rows at 0; one that fails keeping rows (OR FAIL,
// RAISE(FAIL)) leaves the rows it kept, which also added to the total. The
// count alone may be an earlier statement's (a pragma sets none), and the
// total alone may have grown by a module's own statements.
bool kept_rows(sqlite3 *db, int ret, bool writes, int total_before) {
  return writes && ret != SQLITE_ROW && sqlite3_changes(db) > 0 &&
         sqlite3_total_changes(db) != total_before;
}

// What undoing a guard came to.
enum class undo {
  // The guard is gone: undone, or SQLite itself ended the transaction (OR
  // ROLLBACK, RAISE(ROLLBACK), or its rule for running out of memory or for
  // an I/O error), savepoint and all.
  done,
  // SQLite knows no such savepoint: a borrower ended the transaction the
  // guard was left in, and what runs now is not the guard's.
  no_savepoint,
  // SQLite refused, as under persistent out-of-memory: the savepoint stays.
  refused,
};

// Undoes the guard's savepoint and what was written since. ROLLBACK TO
// first, which is also the proof that the savepoint is there: only then is
// the transaction the guard's to end (outermost) or to go on with.
undo undo_guard(sqlite3 *db, bool outermost) {
  const int rc = run_guard_statement(db, "ROLLBACK TO litedb_row_guard");
  if (!in_transaction(db)) return undo::done;
  if (rc == SQLITE_ERROR) return undo::no_savepoint;
  if (rc != SQLITE_OK) return undo::refused;
  const int end = run_guard_statement(
      db, outermost ? "ROLLBACK" : "RELEASE litedb_row_guard");
  return end == SQLITE_OK || !in_transaction(db) ? undo::done : undo::refused;
}

// Ends the transaction a guard began, with the ROLLBACK compiled for it
// (or, where that had to compile again at its step and could not, a new
// one). False where SQLite refused: the transaction stays open. The
// ROLLBACK compiled before the step is what keeps such a guard from being
// recorded after a failed commit: SQLite may then leave the transaction
// open without the savepoint, and a later undo, finding no savepoint,
// would take the transaction for a borrower's and leave it open.
bool end_own_transaction(sqlite3 *db, sqlite3_stmt *rollback) {
  return step_and_finalize(rollback) == SQLITE_OK || !in_transaction(db) ||
         run_guard_statement(db, "ROLLBACK") == SQLITE_OK ||
         !in_transaction(db);
}

// Steps stmt once inside a savepoint, which outside a transaction is the
// transaction, and undoes what it wrote where the call reports a failure:
// a row came back (a row is reported as a failure), or the step failed.
Status step_guarded(sqlite3 *db, sqlite3_stmt *stmt) {
  const bool outermost = !in_transaction(db);
  const bool writes = sqlite3_stmt_readonly(stmt) == 0;
  // Outside a transaction the undo is the ROLLBACK of the guard's own
  // transaction, compiled before anything runs: a commit that fails may
  // leave the transaction open without its savepoint, after an allocation
  // that would fail again.
  sqlite3_stmt *rollback = nullptr;
  if (outermost && compile_retrying(db, "ROLLBACK", &rollback) != SQLITE_OK)
    return failed_to_step();
  if (!unfinished.reserve()) {
    sqlite3_finalize(rollback);
    return failed_to_step();
  }
  // Nothing has run when it fails; SQLite's rule for running out of memory
  // may have ended the caller's transaction, which autocommit shows.
  if (run_guard_statement(db, "SAVEPOINT litedb_row_guard") != SQLITE_OK) {
    unfinished.settle(nullptr);
    sqlite3_finalize(rollback);
    return failed_to_step();
  }
  const int total_before = sqlite3_total_changes(db);
  const int ret = sqlite3_step(stmt);
  // A writer stopped at a row is still in progress, and no savepoint can be
  // released or rolled back to while one is.
  sqlite3_reset(stmt);

  // RELEASE where it finished, or failed keeping what it asked SQLite to
  // keep (OR FAIL). Outside a transaction that is the commit: where it
  // fails (a lock refused it; an allocation or I/O error rolled it back),
  // it is undone, never released a second time.
  if ((ret == SQLITE_DONE || kept_rows(db, ret, writes, total_before)) &&
      run_guard_statement(db, "RELEASE litedb_row_guard") == SQLITE_OK) {
    unfinished.settle(nullptr);
    sqlite3_finalize(rollback);
    return ret == SQLITE_DONE ? Status::STATUS_OK : failed_to_step();
  }
  // The savepoint was made above: the transaction is the guard's to end
  // (outermost), and "no such savepoint" is no proof that it has gone.
  const bool finished = outermost ? end_own_transaction(db, rollback)
                                  : undo_guard(db, false) == undo::done;
  assert(!finished || !in_transaction(db) || !outermost);
  const unfinished_guards::guard left{db, outermost};
  unfinished.settle(finished ? nullptr : &left);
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
  // exec_sql empties the slot before it returns.
  assert(stmt == nullptr);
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

  const prefixed in_this_directory(_db_path_name);
  if (in_this_directory.wanted() && in_this_directory.get() == nullptr)
    return Status::STATUS_INNER_ERR;  // no memory for the longer name
  const int ret = sqlite3_open_v2(
      in_this_directory.wanted() ? in_this_directory.get()
                                 : _db_path_name.c_str(),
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
  // A call from inside this object's own call would overwrite the one
  // statement slot, or run in the middle of an undo.
  if (stmt != nullptr || running_on(db)) return failed_to_prepare();
  const call_on_thread call(db);
  // The guard an earlier call could not end: nothing runs until it is.
  unfinished_guards::guard left{};
  if (unfinished.take(db, &left)) {
    const bool finished = undo_guard(db, left.outermost) != undo::refused;
    unfinished.settle(finished ? nullptr : &left);
    if (!finished) return failed_to_step();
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
