// SPDX-License-Identifier: MIT
//
// exec_sql against the raw prepare/step/finalize it wraps: single-row
// inserts in one transaction on an in-memory database, timed per statement.
#include <benchmark/benchmark.h>

#include "insert_loops.h"

namespace {

constexpr int kInserts = 20000;

// One benchmark iteration per insert.
auto per_iteration(benchmark::State &state) {
  return [&state](auto insert) {
    long failures = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
      if (!insert()) ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    return failures;
  };
}

void BM_raw_insert(benchmark::State &state) {
  if (bench::raw_inserts(per_iteration(state)) != 0)
    state.SkipWithError("insert failed");
}

void BM_exec_sql_insert(benchmark::State &state) {
  if (bench::litedb_inserts(per_iteration(state)) != 0)
    state.SkipWithError("insert failed");
}

BENCHMARK(BM_raw_insert)->Iterations(kInserts)->Repetitions(5);
BENCHMARK(BM_exec_sql_insert)->Iterations(kInserts)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
