// SPDX-License-Identifier: MIT
//
// The reader on small made-up strace logs: the paths a traced SQLite never
// takes (write() on a file, O_APPEND, writev, renames, interleaved lines),
// and the calls it cannot model, which fail the reading.
#include "trace_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using crash::Call;
using crash::Files;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

// Feeds short hand-written strace logs to crash::parse_trace and compares the calls it returns,
// and its error, with the expected text. Helpers spell string arguments the way strace does, a
// table of cases holds log lines beside expected calls, and one parameterized test runs each case.
// No file is opened and no process is traced, so this directory need not exist: it is only the
// prefix that marks a name in a log as inside the recorded directory.
constexpr const char *kDir = "/run/dir";

// A string argument as strace -xx prints it.
std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte of 0x80 or more is negative, and shifting it would give a
    // negative index into the digits. Unsigned, b stays within 0 to 255 and both halves within 0
    // to 15.
    const auto b = static_cast<unsigned char>(ch);
    out += "\\x";
    // High half first: 'a' is 0x61, so digits[6] and digits[1] follow the \x, giving \x61.
    out += digits[b >> 4U];
    out += digits[b & 15U];
  }
  return out + "\"";
}

// A name inside the directory as a log argument: path("f") encodes /run/dir/f, while the expected
// calls name the file just f. Names outside it, or relative ones, go through hex() directly.
std::string path(const std::string &name) {
  return hex(std::string(kDir) + "/" + name);
}

struct TraceCase {
  const char *name;
  // Files present before the first line, as name and content. The content matters for its length:
  // an append to "12345" must land at 5. They also take the first inode numbers, so with "a"
  // present the first file created is inode 1.
  Files initial;
  std::vector<std::string> lines;
  // In a case that must fail, these are the calls read before the failing line: the dup case still
  // expects its create.
  std::vector<std::string> calls;  // as crash::describe gives them
  // Why the reading fails, where it must: a call it cannot model.
  const char *error = "";
};

class TraceReading : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceReading, gives_the_calls) {
  const TraceCase &c = GetParam();
  std::string log;
  for (const std::string &l : c.lines) log += l + "\n";
  const crash::Recording rec = crash::parse_trace(log, kDir, c.initial);
  // EXPECT rather than ASSERT, so a wrong error does not hide the comparison of the calls below,
  // which shows how far the reading got.
  EXPECT_EQ(rec.error, c.error);
  std::vector<std::string> calls;
  for (const Call &call : rec.calls) calls.push_back(crash::describe(call));
  EXPECT_EQ(calls, c.calls);
}

// Shared first line of many cases. It returns descriptor 3, which their later lines use, and with
// no initial files it makes f inode 0; changing either breaks their expected calls.
const std::string kCreateF = "1 openat(AT_FDCWD, " + path("f") +
                             ", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = 3";

// Results count, not requests. In the first case a write of 3 bytes moves the offset to 3, and one
// asking for 4 but returning 2 moves it to 5. After the seek to 10, one byte leaves it at 11;
// pwrite64 at 100 does not move it, so the last write lands at 11. Seeks, closes and plain opens
// yield no call of their own. A rename out of the directory reads as an unlink, and a resumed call
// takes its place where it finishes, after the message printed meanwhile.
INSTANTIATE_TEST_SUITE_P(
    Logs, TraceReading,
    ::testing::Values(
        TraceCase{
            "write_advances_the_offset",
            {},
            {kCreateF, "1 write(3, " + hex("abc") + ", 3) = 3",
             "1 write(3, " + hex("defg") + ", 4) = 2",
             "1 lseek(3, 10, SEEK_SET) = 10",
             "1 write(3, " + hex("x") + ", 1) = 1",
             "1 pwrite64(3, " + hex("yz") + ", 2, 100) = 2",
             "1 write(3, " + hex("w") + ", 1) = 1"},
            {"create f (inode 0)", "write inode 0 3 bytes at 0",
             "write inode 0 2 bytes at 3", "write inode 0 1 bytes at 10",
             "write inode 0 2 bytes at 100", "write inode 0 1 bytes at 11"}},
        TraceCase{"append_starts_at_the_end_and_trunc_cuts",
                  {{"f", "12345"}, {"g", "xyz"}},
                  {"1 open(" + path("f") + ", O_WRONLY|O_APPEND) = 3",
                   "1 write(3, " + hex("ab") + ", 2) = 2",
                   "1 openat(AT_FDCWD, " + path("g") + ", O_RDWR|O_TRUNC) = 4",
                   "1 creat(" + path("f") + ", 0644) = 5",
                   "1 ftruncate(4, 8192) = 0"},
                  {"write inode 0 2 bytes at 5", "truncate inode 1 to 0",
                   "truncate inode 0 to 0", "truncate inode 1 to 8192"}},
        TraceCase{"vectors_are_joined",
                  {},
                  {kCreateF,
                   "1 writev(3, [{iov_base=" + hex("ab") +
                       ", iov_len=2}, {iov_base=" + hex("cd") +
                       ", iov_len=2}], 2) = 4",
                   "1 pwritev(3, [{iov_base=" + hex("ef") +
                       ", iov_len=2}], 1, 4096) = 2"},
                  {"create f (inode 0)", "write inode 0 4 bytes at 0",
                   "write inode 0 2 bytes at 4096"}},
        TraceCase{"names_inside_only",
                  {{"a", ""}},
                  {"1 rename(" + path("a") + ", " + path("b") + ") = 0",
                   "1 renameat2(AT_FDCWD, " + path("b") + ", AT_FDCWD, " +
                       hex("/elsewhere/b") + ", 0) = 0",
                   "1 unlink(" + hex("/elsewhere/c") + ") = 0",
                   "1 openat(AT_FDCWD, " + hex("relative") +
                       ", O_RDWR|O_CREAT, 0644) = 3",
                   "1 unlinkat(AT_FDCWD, " + path("relative") + ", 0) = 0"},
                  {"rename a to b", "unlink b", "create relative (inode 1)",
                   "unlink relative"}},
        TraceCase{
            "syncs_of_files_and_of_the_directory",
            {},
            {kCreateF,
             "1 openat(AT_FDCWD, " + hex(kDir) + ", O_RDONLY|O_CLOEXEC) = 4",
             "1 fdatasync(4) = 0", "1 close(4) = 0", "1 fsync(3) = 0"},
            {"create f (inode 0)", "sync directory ''", "sync inode 0"}},
        // What the model cannot follow fails the reading, rather than let
        // writes into the directory pass unseen.
        TraceCase{"sync_of_a_descriptor_never_opened",
                  {},
                  {kCreateF, "1 fsync(4) = 0"},
                  {"create f (inode 0)"},
                  "fd 4 was never opened in the trace"},
        TraceCase{"copy_of_a_descriptor_in_the_directory",
                  {},
                  {kCreateF, "1 dup(3) = 4"},
                  {"create f (inode 0)"},
                  "dup on a file of the directory is not modelled"},
        TraceCase{"fallocate_in_the_directory",
                  {},
                  {kCreateF, "1 fallocate(3, 0, 0, 4096) = 0"},
                  {"create f (inode 0)"},
                  "fallocate on a file of the directory is not modelled"},
        TraceCase{"link_in_the_directory",
                  {{"a", "x"}},
                  {"1 link(" + path("a") + ", " + path("b") + ") = 0"},
                  {},
                  "link in the directory is not modelled"},
        TraceCase{"copy_of_a_descriptor_outside_writes_nowhere",
                  {},
                  {"1 openat(AT_FDCWD, " + hex("/etc/passwd") +
                       ", O_RDONLY|O_CLOEXEC) = 5",
                   "1 fcntl(5, F_DUPFD_CLOEXEC, 10) = 10",
                   "1 write(10, " + hex("x") + ", 1) = 1"},
                  {}},
        TraceCase{"failed_calls_change_nothing",
                  {{"a", "x"}},
                  {"1 openat(AT_FDCWD, " + path("n") +
                       ", O_RDWR|O_CREAT, 0644) = -1 EACCES (Permission "
                       "denied)",
                   "1 unlink(" + path("a") + ") = -1 EIO (Input/output error)",
                   "1 open(" + path("a") + ", O_RDWR) = 3",
                   "1 fdatasync(3) = -1 EIO (Input/output error)"},
                  {}},
        TraceCase{
            "interleaved_lines_are_joined",
            {},
            {kCreateF, "1 pwrite64(3, " + hex("ab") + ", 2, 7 <unfinished ...>",
             "2 write(1, " + hex("hi\n") + ", 3) = 3",
             "1 <... pwrite64 resumed>) = 2"},
            {"create f (inode 0)", "message on fd 1: \"hi\\n\"",
             "write inode 0 2 bytes at 7"}},
        TraceCase{"messages_and_the_first_process_exit_unfinished",
                  {},
                  {"7 write(2, " + hex("oops\n") + ", 5) = 5",
                   "8 exit_group(1) = ?", "7 exit_group(0) <unfinished ...>"},
                  {"message on fd 2: \"oops\\n\"", "exit 0"}}),
    testsupport::CaseName());

}  // namespace
