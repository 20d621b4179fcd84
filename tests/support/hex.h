// Bytes as hex, so that a failed comparison of file contents shows what differs.
#pragma once

#include <cstdio>
#include <string>

namespace pelcor::testing {

inline std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (const char ch : bytes) {
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(ch));
    out += digits;
  }
  return out;
}

}  // namespace pelcor::testing
