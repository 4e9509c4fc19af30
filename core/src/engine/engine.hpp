// The engine module: the data folder with its lock, secret and decision log, the event loop that
// applies every change of state, reconciliation of listeners and relay routes, the phone monitor
// and the control socket. This header is what the application uses; the record, the loop, the
// storage and the control socket's pieces are the module's own (engine/detail/).
//
// The engine reaches the platform, the proxy listeners and the tunnel registry through the seams
// handed to `Engine::start`, so it runs with whatever implementations exist and with fakes in
// tests.
#pragma once

#include "runtime/runtime.hpp"
#include "state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill {

class Engine;

namespace engine {

/// What the engine asks of the operating system. Every call may block and is made on the
/// blocking pool, possibly from several threads at once: implementations must be thread-safe.
class Platform {
 public:
  virtual ~Platform() = default;
  /// The phone links attached now, sorted by udid.
  virtual std::vector<Link> links() = 0;
  /// The network-service order, or nothing when it cannot be read.
  virtual std::optional<Routing> routing() = 0;
  /// The name the phone's owner gave it, or nothing.
  virtual std::optional<std::string> phone_name(const std::string& udid) = 0;
  /// Repairs the routing: the report of what changed (or that nothing needed it), or the
  /// failure's text.
  virtual Result<std::string> fix_routing() = 0;
};

/// A platform that sees nothing and can repair nothing.
std::shared_ptr<Platform> empty_platform();

/// The relay tunnel registry as the engine drives it.
class TunnelRegistry {
 public:
  virtual ~TunnelRegistry() = default;
  /// The wanted routes (route label -> udid), or nothing when remote access is off or no phone
  /// is known. Called on every reconcile, from the event loop only.
  virtual void update(std::optional<std::map<std::string, std::string>> routes) = 0;
  /// Ends every task and blocking job of the registry and waits for them; later updates do
  /// nothing. Called once by `Engine::stop`, before the engine's own tasks are cancelled; on a
  /// runtime's worker thread it cancels without waiting.
  virtual void stop() = 0;
};

/// Starts the proxy listener task of one known phone's port, usually with `Engine::spawn`.
using ListenerFactory = std::function<runtime::AbortOnDrop(const Engine& engine, std::string udid, std::uint16_t port)>;

/// Makes the engine's tunnel registry; called once by `Engine::start`.
using TunnelFactory = std::function<std::shared_ptr<TunnelRegistry>(const Engine& engine)>;

/// The implementations `Engine::start` plugs in. Empty members mean: the empty platform, no
/// listeners, a registry that ignores its routes.
struct Seams {
  std::shared_ptr<Platform> platform;
  ListenerFactory listen;
  TunnelFactory tunnel;
};

/// The engine's timings; tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration monitor_period = std::chrono::seconds(2);
  /// How long a control client may take to send its request line before it is dropped.
  std::chrono::steady_clock::duration request_time_limit = std::chrono::seconds(10);
};

/// A subscription to the engine's published state (see `Engine::subscribe`).
using Subscription = runtime::Watch<State>::Subscription;

/// The record behind every `Engine` handle (engine/detail/record.hpp).
struct Inner;

}  // namespace engine

/// The handle on one engine. Copies are cheap and reach the same record. Thread-safe.
class Engine {
 public:
  explicit Engine(std::shared_ptr<engine::Inner> inner) : inner_(std::move(inner)) {}

  /// Opens the engine on its data folder: creates the folder (0700), takes the exclusive lock
  /// on "lock", loads or makes the secret and replays "events.jsonl" into the opening state.
  /// Blocking.
  static Result<Engine> open(std::filesystem::path dir);

  /// Binds the control socket and spawns the event loop, the phone monitor and the control
  /// accept loop on `executor`; the engine owns them until `stop`. Succeeds at most once per
  /// engine, and never after `stop`.
  [[nodiscard]] Result<void> start(const boost::asio::any_io_executor& executor, engine::Seams seams = {},
                                   engine::Timing timing = {}) const;

  /// Ends the engine: stops the tunnel registry (its supervisors, sessions, bridges and identity
  /// jobs, awaited), cancels every task it owns (the event loop with the listeners it started
  /// and their connections, the phone monitor, the control socket's accept loop and its
  /// clients, the requests it runs) and waits until they have ended and the monitor's platform
  /// calls too; then removes "control.sock" and releases the lock.
  /// Events sent later are dropped and their senders released at once; the published state
  /// stays readable. Safe to call more than once, and on an engine that never started.
  /// Blocking: call it from outside the runtime's threads (the application's main thread, a
  /// test); on a runtime thread it cancels without waiting.
  void stop() const;

  /// Posts an event without waiting. Never fails; dropped once the queue is closed.
  void send(Event event) const;

  /// Posts an event and waits until the event loop has applied, logged, published and
  /// reconciled it (or dropped it).
  [[nodiscard]] boost::asio::awaitable<void> send_and_wait(Event event) const;

  /// A copy of the published state.
  [[nodiscard]] State state() const;

  /// Follows the published state. `notice` is called once at once, from this call on the
  /// calling thread, and then after each change, on the engine thread that published it, but
  /// only when the subscriber has taken the notice before: `Subscription::take` gives the latest
  /// state and re-arms it. However many states are published meanwhile, the subscriber hears
  /// once and takes the latest. `notice` must only post (e.g. a queued call to the user
  /// interface's main thread, which then calls `take`): it runs on an engine thread and holds
  /// up the publisher. No notice runs after the subscription is dropped (never drop it inside
  /// `notice`). After `stop` no further notice comes.
  [[nodiscard]] engine::Subscription subscribe(std::function<void()> notice) const;

  /// The provider of one phone's upstream, computed from the latest state on every call.
  [[nodiscard]] UpstreamProvider upstream_provider(std::string udid) const;

  /// Answers one control request.
  [[nodiscard]] boost::asio::awaitable<ControlResponse> handle_request(ControlRequest request) const;

  /// The executor the started engine runs on; listeners and requests are spawned on it.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  /// The data folder the engine was opened on.
  [[nodiscard]] const std::filesystem::path& directory() const;

  /// Spawns `task` on the engine's executor as one of the engine's own tasks: `stop` cancels it
  /// and waits for it; dropping the handle cancels it alone. Before `start` and after `stop` the
  /// task is not run and the handle is empty.
  [[nodiscard]] runtime::AbortOnDrop spawn(boost::asio::awaitable<void> task) const;

  /// Spawns `task` on one of the runtime's threads as one of the engine's own tasks that lives
  /// until it ends by itself: `stop` cancels it and waits for it. Before `start` and after
  /// `stop` the task is not run; false then.
  bool spawn_detached(boost::asio::awaitable<void> task) const;

  [[nodiscard]] const std::shared_ptr<engine::Inner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<engine::Inner> inner_;
};

}  // namespace lanternquill
