// The view's engine requests answered by the running engine, each as one of the engine's tasks,
// and the engine's published state as the view follows it.
#pragma once

#include "engine/engine.hpp"
#include "main/actions.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace lanternquill::app {

/// How one request is answered: by the engine's own handling unless a test hands another.
using RequestAnswer = std::function<boost::asio::awaitable<ControlResponse>(ControlRequest)>;

/// Requests handled by `engine` (by `answer`, when given), each in a task of the engine's own,
/// which `Engine::stop` ends and waits for. A task that fails completes with its failure as the
/// reply's error (also told on standard error); one cancelled, or refused by an engine that has
/// stopped, completes with nothing. Thread-safe.
std::shared_ptr<EngineRequests> engine_requests(Engine engine, RequestAnswer answer = {});

/// The published state of `engine`, followed through a subscription on its watch.
FollowState follow_engine(Engine engine);

}  // namespace lanternquill::app
