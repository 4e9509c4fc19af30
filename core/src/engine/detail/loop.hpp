// The running engine's long tasks: the event loop with reconciliation, and the phone monitor.
// Internal to the engine module.
#pragma once

#include "engine/detail/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::engine {

/// Applies every queued event in order: reduce, and when the state changed, log a decision,
/// record a recent line, publish and reconcile; then acknowledge. Ends when the queue closes.
boost::asio::awaitable<void> event_loop(Engine engine, EventReceiver events, LogFile log,
                                        std::shared_ptr<TunnelRegistry> tunnel, ListenerFactory listen);

/// Brings the listeners and the tunnel's routes in line with `state`. Event loop only.
void reconcile(const Engine& engine, const State& state, ListenerTable& listeners, const ListenerFactory& listen,
               TunnelRegistry& tunnel);

/// Once per `period`, observes the links, starts naming the new phones (a batch at a time, as a
/// task of its own beside the passes) and observes the routing. A read that failed leaves the
/// last links or routing in place and is told on standard error.
boost::asio::awaitable<void> watch_phones(Engine engine, std::shared_ptr<Platform> platform,
                                          std::chrono::steady_clock::duration period);

/// Reads the routing on the blocking pool and, when there is one, posts it and waits for it. A
/// read that failed posts nothing (the last routing stays) and is told on standard error.
boost::asio::awaitable<void> observe_routing(Engine engine, std::shared_ptr<Platform> platform);

/// Blocking-pool job: the phone's name as the platform reads it.
std::optional<std::string> phone_name_job(Platform& platform, const std::string& udid);

/// "iPhone " and the last four characters (code points) of the udid.
std::string fallback_phone_name(std::string_view udid);

}  // namespace lanternquill::engine
