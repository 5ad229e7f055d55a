// SPDX-License-Identifier: MIT
//
// Uses litedb the way an installed consumer writes it.
#include <litedb/litedb.h>

#include <cstdio>
#include <string>

int main(int argc, char *argv[]) {
  std::string path = argc > 1 ? argv[1] : ":memory:";
  litedb db(path);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  if (db.exec_sql("CREATE TABLE IF NOT EXISTS t(x)") != Status::STATUS_OK)
    return 2;
  std::puts("consumer ok");
  return 0;
}
