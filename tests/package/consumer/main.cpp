// SPDX-License-Identifier: MIT
//
// A consumer's program: prepares a database through plugin.cpp, linked in
// directly or from a shared library.
#include <cstdio>

extern "C" int plugin_prepare(const char *path);

int main(int argc, char *argv[]) {
  const int failed = plugin_prepare(argc > 1 ? argv[1] : ":memory:");
  if (failed != 0) return failed;
  std::puts("consumer ok");
  return 0;
}
