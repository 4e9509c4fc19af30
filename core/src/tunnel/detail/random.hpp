// The tunnel's source of chance: where a session's loop starts its checks, the supervisor's
// pauses. Not for secrets.
#pragma once

#include <cstdint>
#include <random>

namespace lanternquill::tunnel::detail {

/// 64 uniformly random bits from a generator of the calling thread, seeded from the system.
inline std::uint64_t random_bits() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine();
}

}  // namespace lanternquill::tunnel::detail
