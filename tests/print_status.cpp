// SPDX-License-Identifier: MIT
#include "print_status.h"

#include <cstdint>

// Writes the enumerator's name, or Status(n) where status_name returns an empty string.
void PrintTo(Status s, std::ostream *os) {
  if (*status_name(s) != '\0') {
    *os << status_name(s);
  } else {
    *os << "Status(" << static_cast<std::int32_t>(s) << ")";
  }
}
