// SPDX-License-Identifier: MIT
//
// What a power cut can leave of a directory after a traced run, in the
// manner of ALICE (Pillai et al., OSDI 2014): the run's persistence-relevant
// calls are recorded with strace, and every state the disk may hold at each
// instant is built from them under a strict model of what a sync promises.
#ifndef LITEDB_TESTS_CRASH_CRASH_STATES_H
#define LITEDB_TESTS_CRASH_CRASH_STATES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace crash {

// Regular files of one directory: name (relative to it) to contents.
using Files = std::map<std::string, std::string>;

Files read_files(const std::string &dir);
// Writes the files into dir, which must be empty.
void write_files(const std::string &dir, const Files &files);

// One recorded call that changes what the disk may hold, or that a reader
// of the run sees.
struct Call {
  enum class Kind {
    create,     // name now names a new, empty inode
    truncate,   // inode cut or grown to `offset` bytes
    write,      // bytes at offset of inode
    unlink,     // name removed
    rename,     // name moved to `to`
    sync_file,  // fsync or fdatasync of inode returned
    sync_dir,   // fsync or fdatasync of directory `name` ("" for the run's)
    message,    // bytes written to standard output (fd 1) or error (fd 2)
    exit,       // the traced program ended with `status`
  };
  Kind kind = Kind::message;
  int inode = -1;
  std::string name;
  std::string to;
  std::uint64_t offset = 0;
  std::string bytes;
  int fd = -1;
  int status = 0;

  // create (with its inode), unlink, rename, sync_dir.
  static Call on_name(Kind kind, std::string name, int inode = -1,
                      std::string to = {});
  // truncate, write, sync_file.
  static Call on_inode(Kind kind, int inode, std::uint64_t offset = 0,
                       std::string bytes = {});
  static Call message_on(int fd, std::string bytes);
  static Call exit_with(int status);
};

std::string describe(const Call &c);

struct Recording {
  Files initial;
  std::vector<Call> calls;
  // Inode of each initial file; inodes created by the run follow.
  std::map<std::string, int> initial_inodes;
  int inode_count = 0;
  testsupport::RunResult result;
  // Empty when the trace was read to its end.
  std::string error;
};

// Why strace cannot trace a program here (missing, or ptrace refused), or
// empty when it can. Tried once per process.
const std::string &tracing_unavailable();

// Runs command (argv[0] looked up in PATH) in dir, which holds `initial`,
// under strace, with the trace written to trace_file (outside dir), and
// reads what it did to dir.
Recording record(const std::vector<std::string> &command,
                 const std::string &dir, const Files &initial,
                 const std::string &trace_file);

// Parses an strace log (-f -xx) of a run started in dir whose files were
// `initial` at the start.
Recording parse_trace(const std::string &log, const std::string &dir,
                      const Files &initial);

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

#endif  // LITEDB_TESTS_CRASH_CRASH_STATES_H
