// SPDX-License-Identifier: MIT
//
// A traced run as the crash explorer (crash_explorer.h) needs it: the
// run's persistence-relevant calls, recorded with strace and read into
// what each did to the files of one directory.
#ifndef LITEDB_TESTS_CRASH_TRACE_READER_H
#define LITEDB_TESTS_CRASH_TRACE_READER_H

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

// An offset or a size in a traced file as a position in a model's string,
// which holds the whole file: one past what a string can hold (as with a
// 32-bit size_t) throws std::length_error, as resize() does past max_size().
std::size_t in_memory(std::uint64_t n);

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

}  // namespace crash

#endif  // LITEDB_TESTS_CRASH_TRACE_READER_H
