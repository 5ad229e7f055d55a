// SPDX-License-Identifier: MIT
//
// Gives back a block that ::operator new gave, of `size` bytes: with the
// sized delete where the compiler has it, the one a program of ours already
// calls (std::string's), so that no other symbol is bound at every start.
#ifndef LITEDB_GIVE_BACK_H
#define LITEDB_GIVE_BACK_H

#include <cstddef>
#include <new>

inline void give_back(void *block, std::size_t size) noexcept {
  if (block == nullptr) return;
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, size);
#else
  (void)size;
  ::operator delete(block);
#endif
}

#endif  // LITEDB_GIVE_BACK_H
