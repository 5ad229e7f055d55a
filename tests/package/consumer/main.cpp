// SPDX-License-Identifier: MIT
//
// A consumer's program: prepares a database through plugin.cpp, linked in
// directly or from a shared library, and says which litedb it was built on.
#include <cstdio>

extern "C" int plugin_prepare(const char *path);
extern "C" const char *plugin_litedb_version();

int main(int argc, char *argv[]) {
  const int failed = plugin_prepare(argc > 1 ? argv[1] : ":memory:");
  if (failed != 0) return failed;
  std::printf("consumer ok, litedb %s\n", plugin_litedb_version());
  return 0;
}
