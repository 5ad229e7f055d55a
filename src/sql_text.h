// SPDX-License-Identifier: MIT
//
// How litedb reads an SQL text before SQLite compiles any of it: where the
// first statement ends, and whether anything but blanks, comments and
// semicolons follows. Nothing here calls SQLite. SQLite carries out many
// pragmas while it compiles them, so a text has to be judged before it is
// compiled, not by compiling it.
//
// Tokens are split as SQLite's tokenizer splits them (blanks, comments,
// quoted strings and identifiers, variables); a statement ends as
// sqlite3_complete() says: at a semicolon outside those, and outside the body
// of a CREATE TRIGGER, which ends with END and a semicolon. The fuzzer checks
// this reading against SQLite's own.
//
// Internal to the library: not installed.
#ifndef LITEDB_SQL_TEXT_H
#define LITEDB_SQL_TEXT_H

#include <cstddef>
#include <string_view>

namespace litedb_sql {

enum class shape {
  // Blanks, comments and semicolons only: there is no statement.
  empty,
  // Exactly one statement, in the first `end` bytes; only blanks, comments
  // and semicolons follow it.
  single,
  // Something other than blanks, comments and semicolons follows the first
  // statement: a second statement, or stray text.
  several,
  // A pragma with more tokens after its value ("PRAGMA synchronous=OFF x").
  // SQLite carries the pragma out when it meets the next token, and only
  // then reports the syntax error, so such a text must not be compiled.
  pragma_then_more,
};

struct reading {
  shape what = shape::empty;
  // Where the first statement begins (after blanks, comments and
  // semicolons) and one past its end, its semicolon included; for every
  // shape but `empty`.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The text must not hold a NUL byte (SQLite would stop reading there).
reading read_sql(std::string_view text);

}  // namespace litedb_sql

#endif  // LITEDB_SQL_TEXT_H
