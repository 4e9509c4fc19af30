// Test support: how many descriptors the process holds, to see that a test leaves none behind.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lanternquill::testing {

/// The descriptors open in this process now (the one that lists them included).
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace lanternquill::testing
