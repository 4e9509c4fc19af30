// The supervisor of one route: as long as the registry wants the route, it makes sure the tunnel
// identity exists, runs one relay session after another, turns the way each ended into the
// route's status, provisions anew when the relay has deleted the tunnel, and pauses a growing,
// randomised time between attempts.
#pragma once

#include "tunnel/registry.hpp"
#include "tunnel/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lanternquill::tunnel {

/// The back-off before the first pause, and after a session that attached; it doubles after
/// every pause up to the longest.
inline constexpr double initial_backoff = 0.25;
inline constexpr double longest_backoff = 30.0;

/// What a supervisor runs with. The defaults are production's.
struct SupervisorOptions {
  SessionOptions session;
  /// Waits out one pause between two cycles; empty: the runtime's timer.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> pause;
  /// A fresh 64-bit random value for each pause; empty: the tunnel's generator.
  std::function<std::uint64_t()> random;
};

/// The pause after a cycle: `backoff` seconds × (0.5 + 0.5 × r), where r = (`bits` >> 11) × 2^-53
/// is uniform in [0, 1) with 53 bits.
std::chrono::steady_clock::duration backoff_pause(double backoff, std::uint64_t bits);

/// The supervisor of `route` for the phone `udid`; runs until it is cancelled. Each cycle
/// reports `connecting` (an identity is on disk) or `provisioning`, obtains the identity, runs a
/// session and reports how it ended as `failed`: the identity job's or the session's text;
/// "{relay host} refused the tunnel: {code}"; for the code "bad_token", after removing the
/// tunnel folder, "the tunnel was deleted on {relay host}; creating a new one". A cycle that
/// breaks in any other way is reported as failed too, and the supervisor goes on.
boost::asio::awaitable<void> supervise(Tunnel tunnel, Route route, std::string udid, SupervisorOptions options = {});

/// `supervise` with `options`, as the registry starts it.
Supervisor supervisor(SupervisorOptions options = {});

/// Removes the tunnel folder after the relay refused `token`, under the identity lock and only
/// while the folder's token is still `token`, so that an identity stored meanwhile by another
/// route's job is kept. True when the folder was removed (a failure to remove is ignored).
boost::asio::awaitable<bool> remove_refused_identity(std::shared_ptr<Inner> inner, std::string token);

}  // namespace lanternquill::tunnel
