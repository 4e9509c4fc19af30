// The view's engine requests answered by the running engine, each as a task on the runtime, and
// the engine's published state as the view follows it.
#pragma once

#include "engine/engine.hpp"
#include "main/actions.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace lanternquill::app {

/// Requests handled by `engine`, each in a task of its own on the runtime that `executor`
/// belongs to; a task that fails or is cancelled completes with nothing. Thread-safe.
std::shared_ptr<EngineRequests> engine_requests(Engine engine, boost::asio::any_io_executor executor);

/// The published state of `engine`, followed through a subscription on its watch.
FollowState follow_engine(Engine engine);

}  // namespace lanternquill::app
