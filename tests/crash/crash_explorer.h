// SPDX-License-Identifier: MIT
//
// What a power cut can leave of a directory after a traced run, in the
// manner of ALICE (Pillai et al., OSDI 2014): every state the disk may hold
// at each instant, built from the run's recording (trace_reader.h) under a
// strict model of what a sync promises.
#ifndef LITEDB_TESTS_CRASH_CRASH_EXPLORER_H
#define LITEDB_TESTS_CRASH_CRASH_EXPLORER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace_reader.h"

namespace crash {

enum class Pass {
  whole_writes,  // each write reaches the disk whole or not at all
  torn_writes,   // each 512-byte sector of a write on its own
};
const char *name(Pass p);

// One distinct state, kept as the recipe that builds it.
struct State {
  std::size_t cut = 0;                // first cut point where it appears
  std::vector<std::uint32_t> pieces;  // the pieces applied, in order
  // At some cut point where it appears, the promise had been printed, or
  // the program had exited with status 0.
  bool after_promise = false;
  bool after_exit = false;
};

struct Exploration {
  std::size_t cut_points = 0;
  // Cut points with too many pending pieces to enumerate: sampled.
  std::size_t sampled_cut_points = 0;
  std::vector<State> states;
};

struct ExploreOptions {
  Pass pass = Pass::whole_writes;
  // Text on fd 1 after which the run's effect must be durable.
  std::string promise;
  // At most this many pending pieces: every subset.
  std::size_t enumerate_up_to = 12;
  std::size_t samples = 2048;
  std::uint64_t seed = 0;
};

class Explorer {
 public:
  Explorer(const Recording &recording, Pass pass);
  Exploration explore(const ExploreOptions &options) const;
  Files build(const State &state) const;

 private:
  // A call, or in the torn pass one sector of a write.
  struct Piece {
    std::uint32_t call = 0;
    std::uint64_t begin = 0;  // within the call's bytes
    std::uint64_t end = 0;
  };
  Files apply(const std::vector<std::uint32_t> &pieces) const;

  const Recording &recording_;
  std::vector<Piece> pieces_;
  // Per call: the index of the sync that makes it durable, or calls.size().
  std::vector<std::size_t> durable_after_;
};

}  // namespace crash

#endif  // LITEDB_TESTS_CRASH_CRASH_EXPLORER_H
