// SPDX-License-Identifier: MIT
//
// The explorer on small made-up runs: each rule of what a sync makes
// durable, and every state each run can leave, once.
#include "crash_explorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "trace_reader.h"

using crash::Call;
using crash::Files;
using crash::Pass;

namespace {

// gtest finds it by argument-dependent lookup, which the check cannot see.
using testsupport::operator<<;  // NOLINT(misc-unused-using-decls)

// Small runs made of calls, and every state each can leave.
Call create(const std::string &name, int inode) {
  return Call::on_name(Call::Kind::create, name, inode);
}
Call write(int inode, std::uint64_t offset, const std::string &bytes) {
  return Call::on_inode(Call::Kind::write, inode, offset, bytes);
}
Call sync(int inode) { return Call::on_inode(Call::Kind::sync_file, inode); }
Call sync_dir() { return Call::on_name(Call::Kind::sync_dir, ""); }
Call unlink(const std::string &name) {
  return Call::on_name(Call::Kind::unlink, name);
}
Call rename(const std::string &from, const std::string &to) {
  return Call::on_name(Call::Kind::rename, from, -1, to);
}
Call promise() { return Call::message_on(1, "done\n"); }

// Contents in runs: "0*500A*12" for 500 NUL bytes then 12 'A's.
std::string runs(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    out += s[i] == '\0' ? '0' : s[i];
    if (j - i > 1) out += "*" + std::to_string(j - i);
    i = j;
  }
  return out;
}

struct ModelCase {
  const char *name;
  Files initial;
  std::vector<Call> calls;
  Pass pass;
  // Each distinct state: its files as name=runs, space-separated ("-" for
  // none), and " promised" when it appears after the promise.
  std::vector<std::string> states;
};

class Model : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Model, gives_every_state_once) {
  const ModelCase &c = GetParam();
  crash::Recording rec;
  rec.initial = c.initial;
  for (const auto &entry : c.initial)
    rec.initial_inodes[entry.first] = rec.inode_count++;
  rec.calls = c.calls;
  for (const Call &call : c.calls)
    rec.inode_count = std::max(rec.inode_count, call.inode + 1);
  const crash::Explorer explorer(rec, c.pass);
  crash::ExploreOptions options;
  options.pass = c.pass;
  options.promise = "done\n";
  const crash::Exploration ex = explorer.explore(options);
  EXPECT_EQ(ex.cut_points, c.calls.size() + 1);
  std::vector<std::string> states;
  for (const crash::State &s : ex.states) {
    std::string text;
    for (const auto &[name, contents] : explorer.build(s))
      text += (text.empty() ? "" : " ") + name + "=" + runs(contents);
    if (text.empty()) text = "-";
    states.push_back(text + (s.after_promise ? " promised" : ""));
  }
  std::sort(states.begin(), states.end());
  std::vector<std::string> expected = c.states;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(states, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Model,
    ::testing::Values(
        // fsync makes a file's data durable, not its name.
        ModelCase{"file_sync_keeps_data_not_name",
                  {},
                  {create("a", 0), write(0, 0, "x"), sync(0), promise()},
                  Pass::whole_writes,
                  {"- promised", "a=", "a=x promised"}},
        ModelCase{"directory_sync_keeps_names",
                  {{"j", "old"}},
                  {create("a", 1), sync_dir(), unlink("j"), promise(),
                   sync_dir(), promise()},
                  Pass::whole_writes,
                  {"j=old", "a= j=old promised", "a= promised"}},
        // A write and a rename of a file whose creation was lost are lost
        // with it.
        ModelCase{"lost_creation_takes_its_writes_and_renames",
                  {{"f", "old"}},
                  {create("t", 1), write(1, 0, "new"), rename("t", "f")},
                  Pass::whole_writes,
                  {"f=old", "f=old t=", "f=old t=new", "f=", "f=new"}},
        ModelCase{"torn_write_in_sectors_of_the_file",
                  {{"f", ""}},
                  {write(0, 500, std::string(600, 'A'))},
                  Pass::torn_writes,
                  {"f=", "f=0*500A*12", "f=0*512A*512", "f=0*500A*524",
                   "f=0*1024A*76", "f=0*500A*120*512A*76", "f=0*512A*588",
                   "f=0*500A*600"}},
        ModelCase{"whole_write_all_or_nothing",
                  {{"f", ""}},
                  {write(0, 500, std::string(600, 'A'))},
                  Pass::whole_writes,
                  {"f=", "f=0*500A*600"}}),
    testsupport::CaseName());

}  // namespace
