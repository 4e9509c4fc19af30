// The tunnel registry: one supervised relay connection per wanted route, the latest status of
// each, folded into the one tunnel status the engine shows. It also holds the tunnel folder, the
// relay settings and the lock that lets one identity job run at a time.
#pragma once

#include "runtime/async.hpp"
#include "runtime/mutex.hpp"
#include "state/model.hpp"
#include "tunnel/api.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lanternquill {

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

class Tunnel;

namespace tunnel {

/// One run of a route's supervisor: the route label, and the number the registry gave this run.
/// A route started again after it was removed gets a higher number, so reports made late by
/// the cancelled run are told from those of the new one.
struct Route {
  std::string label;
  std::uint64_t generation = 0;
  bool operator==(const Route&) const = default;
};

/// The task body of one route's supervisor: started by `Tunnel::update` with a copy of the
/// registry, the route's run and the phone's udid; runs until it is cancelled.
using Supervisor = std::function<boost::asio::awaitable<void>(Tunnel tunnel, Route route, std::string udid)>;

/// A route whose supervisor runs.
struct Running {
  runtime::AbortOnDrop supervisor;  // dropping it cancels the supervisor
  std::uint64_t generation = 0;
};

/// The two maps of the registry, always read and written under `Inner::table_lock`.
struct Table {
  /// Route label -> its running supervisor.
  std::map<std::string, Running> running;
  /// Route label -> the latest status it reported; only routes present in `running`.
  std::map<std::string, TunnelStatus> statuses;
  /// The generation given to the latest supervisor started.
  std::uint64_t generations = 0;
};

/// The record behind every `Tunnel` handle.
struct Inner {
  Inner(std::filesystem::path dir, std::shared_ptr<TunnelHost> host, RelaySettings relay, Supervisor supervise,
        Pause pause);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  /// The tunnel folder: the data folder joined with "tunnel" (created by provisioning).
  const std::filesystem::path dir;
  /// The engine, as the tunnel reaches it.
  const std::shared_ptr<TunnelHost> host;
  const RelaySettings relay;
  const Supervisor supervise;
  /// Every blocking pause of the identity jobs (the default sleeps).
  const Pause pause;

  std::mutex table_lock;
  Table table;

  /// Serialises the identity jobs: whoever holds its permit may provision or renew.
  runtime::AsyncMutex identity_lock;
};

/// The fold of the statuses, in route order: the first `failed`; else `provisioning` if any;
/// else `connecting` if any; else the first status; else `off`.
TunnelStatus overall_status(const Table& table);

}  // namespace tunnel

/// The handle on the registry. Copies are cheap and reach the same record. Thread-safe.
class Tunnel {
 public:
  explicit Tunnel(std::shared_ptr<tunnel::Inner> inner) : inner_(std::move(inner)) {}

  /// The registry for the data folder `data_dir`, with both maps empty and the identity lock
  /// free. `supervise` is the task each route runs. No input or output; never fails.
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

  [[nodiscard]] const std::shared_ptr<tunnel::Inner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<tunnel::Inner> inner_;
};

}  // namespace lanternquill
