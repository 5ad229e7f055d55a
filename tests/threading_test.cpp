// SPDX-License-Identifier: MIT
//
// In a process of its own, with SQLite set up in multi-thread mode before
// anything else calls it: there a connection is serialized, with a mutex of
// its own, only where it asks for that when it opens.
#include <gtest/gtest.h>
#include <litedb/litedb.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "print_status.h"
#include "support.h"

namespace {

TEST(Threading, the_connection_asks_for_serialized_mode) {
  testsupport::TempDir dir;
  sqlite3 *plain = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(dir.file("plain.db").c_str(), &plain,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_db_mutex(plain), nullptr)
      << "SQLite is not in multi-thread mode: the test shows nothing";
  sqlite3_close_v2(plain);

  std::string name = dir.file("litedb.db");
  litedb db(name);
  ASSERT_EQ(db.litedb_open(), Status::STATUS_OK);
  EXPECT_NE(sqlite3_db_mutex(db.get_db_handler()), nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK) {
    std::fputs("cannot set SQLite up in multi-thread mode\n", stderr);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
