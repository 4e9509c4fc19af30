// The byte pattern of the bulk transfers: the byte at stream offset o is the pattern's byte
// o mod period. The period is prime, so a relay that loses, repeats or reorders a chunk shows a
// mismatch at the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lanternquill::bench {

class Pattern {
 public:
  static constexpr std::size_t period = 1048573;  // the largest prime below 2^20

  Pattern();

  /// The pattern from stream offset `offset` on, contiguous for `period` bytes.
  [[nodiscard]] const char* at(std::uint64_t offset) const noexcept {
    return bytes_.data() + static_cast<std::size_t>(offset % period);
  }

  /// True when the `size` bytes of `data` (at most `period`) are the pattern at `offset`.
  [[nodiscard]] bool matches(std::uint64_t offset, const char* data, std::size_t size) const noexcept;

 private:
  std::vector<char> bytes_;  // one period, twice over
};

/// The process's one pattern.
const Pattern& pattern();

}  // namespace lanternquill::bench
