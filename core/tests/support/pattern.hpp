// Test support: bytes in a pattern that shows misordered or lost bytes.
#pragma once

#include <cstddef>
#include <string>

namespace lanternquill::testing {

/// `size` bytes of a pattern that shows misordered or lost bytes.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  unsigned state = seed;
  for (char& c : out) {
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 16U);
  }
  return out;
}

}  // namespace lanternquill::testing
