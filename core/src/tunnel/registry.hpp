// The tunnel registry: one supervised relay connection per wanted route, the latest status of
// each, folded into the one tunnel status the engine shows. It also holds the tunnel folder, the
// relay settings and the lock that lets one identity job run at a time (its record is
// detail/registry.hpp).
#pragma once

#include "state/model.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace lanternquill::tunnel {

/// What the tunnel needs of the engine; the application implements it over the engine.
/// Every call is thread-safe and never waits.
class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  /// Posts an event to the engine (dropped once the engine's queue is closed).
  virtual void send(Event event) = 0;
  /// The secret of the engine's published state.
  virtual Secret secret() = 0;
  /// The provider of the phone's current `Upstream`.
  virtual UpstreamProvider upstream_provider(const std::string& udid) = 0;
  /// Where the tunnel's tasks run.
  virtual boost::asio::any_io_executor executor() = 0;
};

/// A blocking pause on the calling thread that ends early once `stop` is requested.
using Pause = std::function<void(std::chrono::milliseconds duration, std::stop_token stop)>;

/// The real pause: sleeps for `duration`, or until `stop` is requested.
void sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

class Tunnel;

/// One run of a route's supervisor: the route label, and the number the registry gave this run.
/// A route started again after it was removed gets a higher number, so reports made late by
/// the cancelled run are told from those of the new one.
struct Route {
  std::string label;
  std::uint64_t generation = 0;
  bool operator==(const Route&) const = default;
};

/// The task body of one route's supervisor: started by `Tunnel::update` with a handle on the
/// registry (one that does not own it), the route's run and the phone's udid; runs until it is
/// cancelled.
using Supervisor = std::function<boost::asio::awaitable<void>(Tunnel tunnel, Route route, std::string udid)>;

/// The record behind every `Tunnel` handle (detail/registry.hpp).
struct Inner;

/// The handle on the registry. Copies are cheap and reach the same record. Thread-safe.
///
/// The handles `make` gives, and their copies, own the registry: once the last of them is
/// dropped, every task of the registry is cancelled (without waiting). The registry's own tasks
/// hold handles that do not own it, so that they keep the record but not themselves alive.
class Tunnel {
 public:
  /// A handle on `inner` that does not own the registry.
  explicit Tunnel(std::shared_ptr<tunnel::Inner> inner) : inner_(std::move(inner)) {}

  /// The registry for the data folder `data_dir`, with both maps empty and the identity lock
  /// free, and its owning handle. `supervise` is the task each route runs. No input or output;
  /// never fails.
  static Tunnel make(std::shared_ptr<TunnelHost> host, const std::filesystem::path& data_dir, tunnel::RelaySettings relay,
                     tunnel::Supervisor supervise, tunnel::Pause pause = tunnel::sleep_unless_stopped);

  /// Brings the running supervisors in line with `wanted` (route label -> udid; nothing: no
  /// route): cancels the supervisors of routes no longer wanted (dropping their statuses) and
  /// starts one for each new route; a running route is never restarted. Posts the folded status
  /// when a route was removed, nothing otherwise.
  void update(std::optional<std::map<std::string, std::string>> wanted) const;

  /// Records the route's new status and posts the folded status; a report for a route that is
  /// not running, or from an earlier run of it, is dropped. The folded statuses reach the
  /// engine in the order they were folded (they are posted under the table lock; posting never
  /// waits).
  void report(const tunnel::Route& route, TunnelStatus status) const;

  /// Ends the registry: forgets every route without posting, cancels every task it runs and
  /// waits until they have ended and its blocking jobs too (an identity job is broken off at
  /// its next step). Later updates start nothing. Safe to call more than once. Blocking: on a
  /// runtime's worker thread it cancels without waiting.
  void stop() const;

  [[nodiscard]] const std::shared_ptr<tunnel::Inner>& inner() const noexcept { return inner_; }

 private:
  struct Owner;
  Tunnel(std::shared_ptr<tunnel::Inner> inner, std::shared_ptr<const Owner> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}

  std::shared_ptr<tunnel::Inner> inner_;
  std::shared_ptr<const Owner> owner_;  // none in the handles of the registry's own tasks
};

}  // namespace lanternquill::tunnel
