// SPDX-License-Identifier: MIT
//
// A database whose full-text and r-tree tables another program made, as a
// handle connects them while it judges a text.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connection_state.h"
#include "fixtures.h"
#include "module_tables.h"
#include "print_status.h"
#include "support.h"

using testsupport::TempDir;

namespace {

// A database another program made, holding full-text and r-tree tables
// written through a plain connection: a fresh litedb connects each table
// when a statement first names it, which is while the text is judged.
// fts4's rows stand in many segments (one per transaction) with long
// doclists, which is where a wrong page size shows.
struct ModuleTable {
  const char *name;
  const char *table;
  const char *count;     // of what the other program wrote: kModuleRows
  const char *insert;    // one row more
  const char *inserted;  // of that row: 1
  // Rewrites the table, in a layout that depends on what SQLite told the
  // module when it connected (fts3 sizes its nodes by the page size).
  const char *rewrite;
};

constexpr int kModuleRows = 3000;

class ModuleDatabase : public LitedbTest,
                       public ::testing::WithParamInterface<ModuleTable> {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir;
    Db db(made_->file("modules.db"));
    ASSERT_TRUE(module_tables::make(db.get(), kModuleRows))
        << sqlite3_errmsg(db.get());
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::copy_file(made_->file("modules.db"), path());
  }
  // The rows another connection reads.
  std::string plain(const char *sql) { return Db(path()).query(sql); }

  static inline TempDir *made_ = nullptr;
};

TEST_P(ModuleDatabase, status_depends_on_what_the_table_holds) {
  const ModuleTable &m = GetParam();
  ASSERT_EQ(plain(m.count), std::to_string(kModuleRows));
  for (const char *op : {"<>", "="}) {
    SCOPED_TRACE(op);
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    const Status expected =
        *op == '=' ? Status::STATUS_DB_ERR_STEP : Status::STATUS_OK;
    EXPECT_TRUE(exec_reports(db,
                             std::string("SELECT 1 WHERE (") + m.count + ") " +
                                 op + " " + std::to_string(kModuleRows),
                             expected));
  }
}

TEST_P(ModuleDatabase, insert_is_read_back_by_a_plain_connection) {
  const ModuleTable &m = GetParam();
  {
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    EXPECT_TRUE(exec_reports(db, m.insert, Status::STATUS_OK));
  }
  EXPECT_EQ(plain(m.inserted), "1");
  EXPECT_EQ(plain(m.count), std::to_string(kModuleRows));
  EXPECT_EQ(plain("PRAGMA integrity_check"), "ok");
}

// No text, then texts refused for a second statement that names table t
// (SQLite connects t for some of them before it asks the authorizer).
std::vector<std::string> refused_naming(const std::string &t) {
  std::vector<std::string> texts = {""};
  for (const char *second : {"SELECT * FROM # WHERE 0", "DELETE FROM # WHERE 0",
                             "INSERT INTO # SELECT * FROM # WHERE 0"}) {
    std::string text = std::string("SELECT 1; ") + second;
    for (std::size_t at = text.find('#'); at != std::string::npos;
         at = text.find('#'))
      text.replace(at, 1, t);
    texts.push_back(text);
  }
  return texts;
}

// After a refused text that named the table, the borrower's statements
// read what a plain connection reads, and write the same bytes: a table
// connected while the text was judged has what SQLite gives it.
TEST_P(ModuleDatabase, borrower_does_what_a_plain_connection_does) {
  const ModuleTable &m = GetParam();
  const std::string expected = plain(m.count);
  {
    Db db(path());
    db.exec(m.rewrite);
  }
  const std::string rewritten = testsupport::read_file(path());
  for (const std::string &refused : refused_naming(m.table)) {
    SCOPED_TRACE("after [" + refused + "]");
    std::filesystem::remove(path());
    std::filesystem::copy_file(made_->file("modules.db"), path());
    std::string name = path();
    litedb db(name);
    ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
    if (!refused.empty()) {
      EXPECT_TRUE(exec_reports(db, refused, Status::STATUS_DB_ERR_PREPARE));
    }
    sqlite3 *const conn = db.get_db_handler();
    EXPECT_EQ(connection_state::rows(conn, m.count), expected);
    EXPECT_EQ(sqlite3_exec(conn, m.rewrite, nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(testsupport::read_file(path()) == rewritten)
        << "the file differs from what a plain connection writes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleDatabase,
    ::testing::Values(
        ModuleTable{"fts3", "f3",
                    "SELECT count(*) FROM f3 WHERE f3 MATCH 'alpha beta'",
                    "INSERT INTO f3 VALUES('hello world')",
                    "SELECT count(*) FROM f3 WHERE f3 MATCH 'hello'",
                    "INSERT INTO f3(f3) VALUES('optimize')"},
        ModuleTable{"fts4", "f4",
                    "SELECT count(*) FROM f4 WHERE f4 MATCH 'alpha beta'",
                    "INSERT INTO f4 VALUES('hello world')",
                    "SELECT count(*) FROM f4 WHERE f4 MATCH 'hello'",
                    "INSERT INTO f4(f4) VALUES('optimize')"},
        ModuleTable{"fts5", "f5",
                    "SELECT count(*) FROM f5 WHERE f5 MATCH 'alpha beta'",
                    "INSERT INTO f5 VALUES('hello world')",
                    "SELECT count(*) FROM f5 WHERE f5 MATCH 'hello'",
                    "INSERT INTO f5(f5) VALUES('optimize')"},
        ModuleTable{"rtree", "r", "SELECT count(*) FROM r WHERE x0 >= 0",
                    "INSERT INTO r VALUES(-1, -5, -4)",
                    "SELECT count(*) FROM r WHERE x0 < 0",
                    "DELETE FROM r WHERE id % 3 = 0"}),
    testsupport::CaseName());

}  // namespace
