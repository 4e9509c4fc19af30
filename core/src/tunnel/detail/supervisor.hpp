// The supervisor's parts: the growing, randomised pause between its cycles, and the removal of
// an identity the relay no longer knows.
#pragma once

#include "tunnel/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace lanternquill::tunnel {

/// The back-off before the first pause, and after a session that attached; it doubles after
/// every pause up to the longest.
inline constexpr double initial_backoff = 0.25;
inline constexpr double longest_backoff = 30.0;

/// The pause after a cycle: `backoff` seconds × (0.5 + 0.5 × r), where r = (`bits` >> 11) × 2^-53
/// is uniform in [0, 1) with 53 bits.
std::chrono::steady_clock::duration backoff_pause(double backoff, std::uint64_t bits);

/// Removes the tunnel folder after the relay refused `token`, under the identity lock and only
/// while the folder's token is still `token`, so that an identity stored meanwhile by another
/// route's job is kept. True when the folder was removed (a failure to remove is ignored).
boost::asio::awaitable<bool> remove_refused_identity(std::shared_ptr<Inner> inner, std::string token);

}  // namespace lanternquill::tunnel
