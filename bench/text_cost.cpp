// SPDX-License-Identifier: MIT
//
// text_cost comment|string BYTES: one exec_sql on a text that grows by BYTES,
// for callgrind to count, so that the cost per byte of a long text can be
// set against that of a short one:
//   comment  a statement followed by BYTES (a multiple of 32) of comments,
//            which SQLite reads as what follows the statement;
//   string   one statement holding a string literal of BYTES.
#include <litedb/litedb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char *argv[]) {
  if (argc != 3) {
    std::fputs("usage: text_cost comment|string BYTES\n", stderr);
    return 2;
  }
  const auto bytes =
      static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  std::string sql;
  if (std::strcmp(argv[1], "comment") == 0) {
    // 32-byte lines, so that a short and a long text are alike per byte.
    const std::string line = "-- a comment; 'not a string' ..\n";
    sql = "SELECT 1 WHERE 0;\n";
    for (std::size_t n = 0; n < bytes / line.size(); ++n) sql += line;
  } else {
    sql = "SELECT length('" + std::string(bytes, 'x') + "') WHERE 0";
  }
  std::string path = ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  return db.exec_sql(std::move(sql)) == Status::STATUS_OK ? 0 : 1;
}
