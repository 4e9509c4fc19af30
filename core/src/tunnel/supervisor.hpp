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

/// What a supervisor runs with. The defaults are production's.
struct SupervisorOptions {
  SessionOptions session;
  /// Waits out one pause between two cycles; empty: the runtime's timer.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> pause;
  /// A fresh 64-bit random value for each pause; empty: the tunnel's generator.
  std::function<std::uint64_t()> random;
};

/// The supervisor of `route` for the phone `udid`; runs until it is cancelled. Each cycle
/// reports `connecting` (an identity is on disk) or `provisioning`, obtains the identity, runs a
/// session and reports how it ended as `failed`: the identity job's or the session's text;
/// "{relay host} refused the tunnel: {code}"; for the code "bad_token", after removing the
/// tunnel folder, "the tunnel was deleted on {relay host}; creating a new one". A cycle that
/// breaks in any other way is reported as failed too, and the supervisor goes on.
boost::asio::awaitable<void> supervise(Tunnel tunnel, Route route, std::string udid, SupervisorOptions options = {});

/// `supervise` with `options`, as the registry starts it.
Supervisor supervisor(SupervisorOptions options = {});

}  // namespace lanternquill::tunnel
