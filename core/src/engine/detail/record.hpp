// The record behind every `Engine` handle, and the event queue it feeds the loop through.
// Internal to the engine module.
#pragma once

#include "engine/detail/storage.hpp"
#include "engine/engine.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lanternquill::engine {

namespace asio = boost::asio;

/// A value behind its own lock.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

/// One queued event with the acknowledgement its sender may wait for.
using QueueItem = std::pair<Event, std::optional<runtime::Ack>>;
using EventQueue = runtime::Queue<QueueItem>;

/// The receiving side of the event queue. Dropping it closes the queue: later events are
/// dropped and their senders released at once.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  /// The next item; absent once the queue is closed.
  boost::asio::awaitable<std::optional<QueueItem>> pop();

 private:
  std::shared_ptr<EventQueue> queue_;
};

/// What `Engine::start` takes over, once.
struct Startup {
  EventReceiver events_rx;
  LogFile log;
};

/// The recent-events list keeps at most this many lines.
inline constexpr std::size_t recent_limit = 300;

struct Inner {
  Inner(std::filesystem::path dir, State opening, std::shared_ptr<EventQueue> queue, Startup startup, os::Fd lock);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::filesystem::path dir;
  runtime::Watch<State> state_tx;
  std::shared_ptr<EventQueue> events_tx;
  /// Taken by `Engine::start`; dropped by `Engine::stop` when it was never taken.
  Guarded<std::optional<Startup>> startup;
  std::atomic<bool> stopped{false};
  Guarded<std::deque<std::string>> recent;
  Guarded<os::Fd> lock;
  /// True while the engine serves its control socket; `stop` removes the socket's file then.
  std::atomic<bool> serving_control{false};
  /// The platform plugged in by `Engine::start` (the empty one before); used by the requests.
  Guarded<std::shared_ptr<Platform>> platform;
  /// The executor `Engine::start` runs the engine's tasks on (none before).
  Guarded<boost::asio::any_io_executor> executor;
  /// Every task the engine runs: the three of `start`, control clients, and what `spawn` ran.
  runtime::TaskSet tasks;
  /// The monitor's platform calls on the blocking pool.
  runtime::JobCount jobs;
  /// The tunnel registry `start` made, which the event loop owns, for `stop` to stop.
  Guarded<std::weak_ptr<TunnelRegistry>> tunnel;
};

/// Port -> the handle of that port's listener task. Owned by the event loop alone.
using ListenerTable = std::map<std::uint16_t, runtime::AbortOnDrop>;

}  // namespace lanternquill::engine
