// SPDX-License-Identifier: MIT
#include "print_status.h"

#include <cstdint>

namespace {

// Turns a Status into readable text for gtest's messages. PrintTo asks name_of for the
// enumerator's spelling and writes it. A number that matches no case comes back as null, and
// PrintTo then writes the number itself, so -7 prints as Status(-7).
const char *name_of(Status s) {
  switch (s) {
    case Status::STATUS_OK:
      return "STATUS_OK";
    case Status::STATUS_ERR:
      return "STATUS_ERR";
    case Status::STATUS_INNER_ERR:
      return "STATUS_INNER_ERR";
    case Status::STATUS_INVALIED_PARAMS:
      return "STATUS_INVALIED_PARAMS";
    case Status::STATUS_OOM:
      return "STATUS_OOM";
    case Status::STATUS_DB_MAX:
      return "STATUS_DB_MAX";
    case Status::STATUS_DB_DB_NOT_OPEN:
      return "STATUS_DB_DB_NOT_OPEN";
    case Status::STATUS_DB_ERR_PREPARE:
      return "STATUS_DB_ERR_PREPARE";
    case Status::STATUS_DB_ERR_STEP:
      return "STATUS_DB_ERR_STEP";
  }
  return nullptr;
}

}  // namespace

void PrintTo(Status s, std::ostream *os) {
  if (const char *name = name_of(s)) {
    *os << name;
  } else {
    *os << "Status(" << static_cast<std::int32_t>(s) << ")";
  }
}
