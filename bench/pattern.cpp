/*
 * Builds one pseudo-random byte pattern, shared by all callers, and checks buffers against it at
 * given offsets.
 */
#include "pattern.hpp"

#include <cstring>

namespace lanternquill::bench {

Pattern::Pattern() : bytes_(2 * period) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;  // xorshift64
  for (std::size_t i = 0; i < period; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes_[i] = static_cast<char>(state >> 56);
  }
  // The duplicate copy lets a read of up to period bytes starting in the first copy stay
  // contiguous without wrapping.
  std::memcpy(bytes_.data() + period, bytes_.data(), period);
}

bool Pattern::matches(std::uint64_t offset, const char* data, std::size_t size) const noexcept {
  return size <= period && std::memcmp(at(offset), data, size) == 0;
}

const Pattern& pattern() {
  static const Pattern shared;
  return shared;
}

}  // namespace lanternquill::bench
