// SPDX-License-Identifier: MIT
#include "sql_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

using litedb_sql::shape;

// Checks litedb_sql::read_sql against a table of SQL texts and against SQLite's own parser. Each
// case pairs a text with the shape and end offset expected of it, and small factory functions
// build the cases. The test compares the reading with the table first, then with what
// sqlite3_prepare_v2 makes of the same text. The cases share one in-memory connection, on which
// statements are prepared but never stepped, so the tables some texts mention do not exist there.
struct TextCase {
  const char *label;
  std::string text;
  shape what;
  std::size_t end;  // for single and several: where the first statement ends
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.label; }

// The connection is opened once for the suite rather than once per case, hence the static member.
class ReadSql : public ::testing::TestWithParam<TextCase> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(sqlite3_open(":memory:", &scratch_), SQLITE_OK);
  }
  // sqlite3_close accepts null, and a failed open can still leave a handle to release, so no check
  // is needed.
  static void TearDownTestSuite() { sqlite3_close(scratch_); }
  static inline sqlite3 *scratch_ = nullptr;
};

TEST_P(ReadSql, finds_the_statement_end_where_sqlite_does) {
  const TextCase &c = GetParam();
  const litedb_sql::reading r = litedb_sql::read_sql(c.text);
  EXPECT_EQ(static_cast<int>(r.what), static_cast<int>(c.what));
  // The factories for the two excluded shapes store 0 as a filler, so their end is not compared.
  if (c.what != shape::empty && c.what != shape::pragma_then_more) {
    EXPECT_EQ(r.end, c.end);
  }
  if (c.what != shape::empty) {
    // The statement begins past the leading blanks, comments and
    // semicolons, and reads the same from there.
    ASSERT_LT(r.begin, r.end);
    // In the case "leading" the statement starts at offset 8 and ends at 17, so reading again from
    // 8 must give 0 and 9. The view points into c.text, which outlives it.
    const litedb_sql::reading from_begin =
        litedb_sql::read_sql(std::string_view(c.text).substr(r.begin));
    EXPECT_EQ(from_begin.begin, 0U);
    EXPECT_EQ(from_begin.end, r.end - r.begin);
  }

  // Where SQLite itself can compile the first statement (on a scratch
  // connection of no consequence), it must end exactly there too.
  sqlite3_stmt *stmt = nullptr;
  const char *tail = nullptr;
  if (c.what == shape::single || c.what == shape::several) {
    // A text SQLite refuses, such as one naming the absent table t, skips the comparison and rests
    // on the table's offset alone.
    if (sqlite3_prepare_v2(scratch_, c.text.c_str(),
                           static_cast<int>(c.text.size()), &stmt,
                           &tail) == SQLITE_OK) {
      // The tail points just past the first statement, so its distance from the start of the text
      // is the end offset, closing semicolon included.
      EXPECT_EQ(static_cast<std::size_t>(tail - c.text.c_str()), c.end)
          << "SQLite reads the statement end elsewhere";
    }
    sqlite3_finalize(stmt);
  }
  if (c.what == shape::empty) {
    // For a text with nothing to run SQLite reports success and leaves the statement null.
    ASSERT_EQ(
        sqlite3_prepare_v2(scratch_, c.text.c_str(),
                           static_cast<int>(c.text.size()), &stmt, nullptr),
        SQLITE_OK);
    EXPECT_EQ(stmt, nullptr) << "SQLite finds a statement";
    sqlite3_finalize(stmt);
  }
}

// The whole text is the statement. Its size is taken before the move, which may leave the string
// empty.
TextCase single(const char *label, std::string text) {
  const std::size_t end = text.size();
  return {label, std::move(text), shape::single, end};
}
// For one statement followed only by blanks, comments or semicolons, or whose end is worth
// spelling out.
TextCase single_to(const char *label, std::string text, std::size_t end) {
  return {label, std::move(text), shape::single, end};
}
TextCase several(const char *label, std::string text, std::size_t end) {
  return {label, std::move(text), shape::several, end};
}
TextCase empty(const char *label, std::string text) {
  return {label, std::move(text), shape::empty, 0};
}
TextCase pragma_then_more(const char *label, std::string text) {
  return {label, std::move(text), shape::pragma_then_more, 0};
}

// Ends count the closing semicolon: "SELECT 1;" ends at 9. In after_trigger the semicolon at the
// end of the inner SELECT does not count, and the statement runs on to the one after END, at 55.
// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadSql,
    ::testing::Values(
        empty("nothing", ""), empty("blanks", " \t\r\n\f"),
        empty("semicolons", " ;; ;"), empty("line_comment", "-- c"),
        empty("block_comment", "/* c */ ; -- d\n"),
        empty("unterminated_comment", "; /* c"), single("plain", "SELECT 1"),
        single_to("semicolon", "SELECT 1;", 9),
        single_to("trailing", "SELECT 1; ;\n-- c\n/* d */", 9),
        single_to("leading", " ;-- c\n SELECT 1;", 17),
        single_to("unterminated_trailing_comment", "SELECT 1; /* c", 9),
        single("semicolon_in_string", "SELECT 'a;b', 'it''s;'"),
        single("semicolon_in_identifiers", "SELECT \"a;\", [b;], `c;` FROM t"),
        single("semicolon_in_comment", "SELECT 1 /* ; */ -- ;\n"),
        single("unterminated_string", "SELECT 'a; DROP TABLE t"),
        single("tcl_variable", "SELECT $a(x;y)"),
        single("blob", "SELECT x'00;'"),
        single_to("trigger",
                  "CREATE TRIGGER r AFTER INSERT ON t BEGIN "
                  "SELECT 1; UPDATE t SET x = 1; END;",
                  75),
        single_to("temp_trigger_with_case",
                  "create temp trigger r after insert on t begin "
                  "select case when 1 then 2 end; end; ",
                  81),
        single(
            "explain_trigger",
            "EXPLAIN CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END"),
        several("after_trigger",
                "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END; "
                "SELECT 2",
                55),
        several("end_is_not_special_outside_triggers", "SELECT 1 AS end; END",
                16),
        several("two", "SELECT 1; SELECT 2", 9),
        several("stray_text", "SELECT 1; x", 9),
        // A vertical tab cannot begin a blank for SQLite, but continues one.
        several("vertical_tab", "SELECT 1;\v", 9),
        single_to("vertical_tab_in_blank", "SELECT 1; \v", 9),
        empty("vertical_tab_after_newline", "-- c\n\v;"),
        several("bare_comment_opener", "SELECT 1; /*", 9),
        single("pragma", "PRAGMA synchronous"),
        single("pragma_schema", "PRAGMA main.synchronous;"),
        single("pragma_value", "pragma synchronous = OFF -- c\n"),
        single("pragma_double_equals", "PRAGMA cache_size == -2000"),
        single("pragma_call", "PRAGMA cache_size(+0x10);"),
        single("pragma_float", "PRAGMA analysis_limit=1.5e3"),
        single("pragma_string", "PRAGMA encoding='UTF-8'"),
        single("explain_pragma", "EXPLAIN QUERY PLAN PRAGMA synchronous=1"),
        // Broken off before the value: SQLite fails before carrying it out.
        single("pragma_without_value", "PRAGMA synchronous ="),
        single("pragma_sign_without_number", "PRAGMA synchronous = -x"),
        pragma_then_more("pragma_then_word", "PRAGMA synchronous=OFF garbage"),
        pragma_then_more("pragma_then_number", "PRAGMA cache_size=5 5"),
        pragma_then_more("pragma_name_then_word", "PRAGMA synchronous x"),
        pragma_then_more("pragma_three_names", "PRAGMA main.synchronous.x"),
        pragma_then_more("pragma_call_then_word", "PRAGMA cache_size(5) x;"),
        pragma_then_more("pragma_then_float_part", "PRAGMA cache_size=1.2.3"),
        pragma_then_more("explain_pragma_then_word",
                         "EXPLAIN PRAGMA foreign_keys=ON x"),
        pragma_then_more("pragma_then_variable", "PRAGMA busy_timeout=5 ?")),
    [](const auto &param_info) { return std::string(param_info.param.label); });

}  // namespace
