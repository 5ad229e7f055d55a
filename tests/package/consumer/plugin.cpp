// SPDX-License-Identifier: MIT
//
// Uses litedb the way a consumer writes it; built into the program, or
// into a shared library of the consumer's.
#include <litedb/litedb.h>

#include <string>

extern "C" int plugin_prepare(const char *path) {
  std::string name = path;
  litedb db(name);
  if (db.litedb_open() != Status::STATUS_OK) return 1;
  return db.exec_sql("CREATE TABLE IF NOT EXISTS t(x)") == Status::STATUS_OK
             ? 0
             : 2;
}
