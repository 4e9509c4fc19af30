// How a relay session runs: its timings, and the options its relayed connections are served
// with. The session itself is detail/session.hpp.
#pragma once

#include "proxy/proxy.hpp"

#include <chrono>
#include <optional>

namespace lanternquill::tunnel {

/// The timings of a session and how its connections are served. The defaults are production's.
struct SessionOptions {
  using Duration = std::chrono::steady_clock::duration;
  /// From the start of the connection to the relay's answer to the attach.
  Duration attach_limit = std::chrono::seconds(10);
  /// How long after the attach, or the last refresh, the identity is refreshed (checked after
  /// each ping, started when more than this has passed).
  Duration refresh_after = std::chrono::seconds(43200);
  /// How long the session waits, without reading on, for room in the inbound queue of a
  /// connection that takes nothing; the connection is then reset.
  Duration stall_limit = std::chrono::seconds(10);
  /// In place of the ping period and idle limit the relay gives (tests).
  std::optional<Duration> heartbeat_period;
  std::optional<Duration> idle_limit;
  /// For the relayed connections' handlers.
  proxy::ServeOptions serve;
};

}  // namespace lanternquill::tunnel
