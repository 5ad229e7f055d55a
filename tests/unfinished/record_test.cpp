// SPDX-License-Identifier: MIT
//
// The record of unfinished guards on its own: what it holds after any mix
// of reservations, records and takes, its growth, and many threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "nothrow_new.h"
#include "unfinished_guards.h"

namespace {

using guard = unfinished_guards::guard;

// Stand-ins for connections: the record compares them, never follows them.
const sqlite3 *conn(std::uintptr_t i) {
  return reinterpret_cast<const sqlite3 *>(0x1000 + 16 * i);  // NOLINT
}

// Records a guard for conn(i), as a guarded step that SQLite would not let
// end does.
void record(unfinished_guards &r, std::uintptr_t i, bool outermost = true) {
  ASSERT_TRUE(r.reserve());
  const guard g{conn(i), outermost};
  r.settle(&g);
}

bool holds(unfinished_guards &r, std::uintptr_t i, bool *outermost = nullptr) {
  guard g{};
  if (!r.take(conn(i), &g)) return false;
  EXPECT_EQ(g.db, conn(i));
  if (outermost != nullptr) *outermost = g.outermost;
  r.settle(&g);  // back as it was
  return true;
}

TEST(Record, empty_holds_nothing) {
  unfinished_guards r;
  EXPECT_FALSE(holds(r, 0));
}

TEST(Record, a_settled_reservation_records_nothing) {
  unfinished_guards r;
  ASSERT_TRUE(r.reserve());
  r.settle(nullptr);
  EXPECT_FALSE(holds(r, 0));
}

TEST(Record, several_pending_keep_their_own_ends) {
  unfinished_guards r;
  record(r, 1, true);
  record(r, 2, false);
  record(r, 3, true);
  for (const std::uintptr_t i :
       {std::uintptr_t{3}, std::uintptr_t{1}, std::uintptr_t{2}}) {
    bool outermost = false;
    ASSERT_TRUE(holds(r, i, &outermost)) << i;
    EXPECT_EQ(outermost, i != 2) << i;
  }
}

TEST(Record, growth_keeps_every_guard) {
  unfinished_guards r;
  for (std::uintptr_t i = 0; i < 37; ++i) record(r, i);
  for (std::uintptr_t i = 0; i < 37; ++i) EXPECT_TRUE(holds(r, i)) << i;
}

TEST(Record, take_leaves_the_others_reachable) {
  unfinished_guards r;
  for (std::uintptr_t i = 0; i < 5; ++i) record(r, i);
  guard g{};
  ASSERT_TRUE(r.take(conn(0), &g));  // the first: the last fills its hole
  r.settle(nullptr);
  EXPECT_FALSE(holds(r, 0));
  for (std::uintptr_t i = 1; i < 5; ++i) EXPECT_TRUE(holds(r, i)) << i;
}

TEST(Record, taking_one_of_two_keeps_the_other) {
  unfinished_guards r;
  record(r, 1);
  record(r, 2);
  guard g{};
  ASSERT_TRUE(r.take(conn(1), &g));
  r.settle(nullptr);
  EXPECT_TRUE(holds(r, 2));
}

// The destructor of litedb takes its connection's guard out for good: a
// connection made later at the same address starts with none.
TEST(Record, forgotten_address_reused_starts_clean) {
  unfinished_guards r;
  record(r, 7);
  guard g{};
  ASSERT_TRUE(r.take(conn(7), &g));
  r.settle(nullptr);
  EXPECT_FALSE(holds(r, 7));
  record(r, 7, false);
  bool outermost = true;
  ASSERT_TRUE(holds(r, 7, &outermost));
  EXPECT_FALSE(outermost);
}

// Without memory to grow, reserve says so and the record stays whole: the
// step must then not run.
TEST(Record, failing_new_refuses_the_reservation_and_keeps_the_rest) {
  unfinished_guards r;
  std::uintptr_t recorded = 0;
  nothrow_new::fail(false);
  record(r, recorded++);  // the first block
  nothrow_new::fail(true);
  const long long before = nothrow_new::refused();
  while (r.reserve()) {  // what room is left, without growing
    const guard g{conn(recorded++), true};
    r.settle(&g);
    ASSERT_LT(recorded, 1000U) << "reserve never needed to grow";
  }
  nothrow_new::fail(false);
  EXPECT_EQ(nothrow_new::refused(), before + 1);
  for (std::uintptr_t i = 0; i < recorded; ++i) EXPECT_TRUE(holds(r, i)) << i;
  record(r, recorded);  // with memory again, it grows
  EXPECT_TRUE(holds(r, recorded));
}

// Reserved room is held while a guard is out: a guard taken out can always
// go back, whatever other threads record meanwhile.
TEST(Record, many_threads_lose_no_guard) {
  unfinished_guards r;
  constexpr std::uintptr_t kThreads = 8;
  constexpr std::uintptr_t kEach = 200;
  std::vector<std::thread> threads;
  for (std::uintptr_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      for (std::uintptr_t i = 0; i < kEach; ++i) {
        const std::uintptr_t id = t * kEach + i;
        if (!r.reserve()) return;
        const guard g{conn(id), true};
        r.settle(&g);
        guard out{};
        // Every other one is taken out and put back, the rest stay.
        if (i % 2 == 0 && r.take(conn(id), &out)) r.settle(&out);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (std::uintptr_t id = 0; id < kThreads * kEach; ++id)
    EXPECT_TRUE(holds(r, id)) << id;
}

}  // namespace
