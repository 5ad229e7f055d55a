// SPDX-License-Identifier: MIT
//
// exec_sql against the raw prepare/step/finalize it wraps: 20,000
// single-row inserts in one transaction on an in-memory database, timed per
// statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "insert_loops.h"
#include "litedb.h"

namespace {

constexpr int kInserts = 20000;

void BM_raw_insert(benchmark::State &state) {
  sqlite3 *db = nullptr;
  bench::open_like_litedb(":memory:", &db);
  bench::raw_exec(db, bench::kCreateSql);
  bench::raw_exec(db, "BEGIN");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (!bench::raw_exec(db, bench::kInsertSql)) state.SkipWithError("insert");
  }
  bench::raw_exec(db, "COMMIT");
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_exec_sql_insert(benchmark::State &state) {
  std::string path = ":memory:";
  litedb db(path);
  db.litedb_open();
  db.exec_sql(bench::kCreateSql);
  db.exec_sql("BEGIN");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (db.exec_sql(bench::kInsertSql) != Status::STATUS_OK)
      state.SkipWithError("insert");
  }
  db.exec_sql("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_raw_insert)->Iterations(kInserts)->Repetitions(5);
BENCHMARK(BM_exec_sql_insert)->Iterations(kInserts)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
