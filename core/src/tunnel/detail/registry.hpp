// The record of the tunnel registry behind every `Tunnel` handle: its routes' supervisors and
// statuses, the identity lock, and every task and blocking job it runs.
#pragma once

#include "runtime/runtime.hpp"
#include "state/model.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lanternquill::tunnel {

/// A route whose supervisor runs.
struct Running {
  runtime::AbortOnDrop supervisor;  // dropping it cancels the supervisor
  std::uint64_t generation = 0;
};

/// The two maps of the registry, always read and written under `Inner::table_lock`.
struct Table {
  /// Route label -> its running supervisor (its guard is empty while it is being started).
  std::map<std::string, Running> running;
  /// Route label -> the latest status it reported; only routes present in `running`.
  std::map<std::string, TunnelStatus> statuses;
  /// The generation given to the latest supervisor started.
  std::uint64_t generations = 0;
  /// Set once the registry was stopped (or its last owning handle dropped): it starts nothing
  /// more.
  bool stopped = false;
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

  /// Every task the registry runs, at any depth: the supervisors, their sessions' readers,
  /// writers and bridges, the bridges' proxy handlers, the identity refreshes. Each is cancelled
  /// through its owner's handle; stopping the registry cancels them all and waits for them.
  runtime::TaskSet tasks;
  /// The registry's blocking jobs (the identity jobs and the reads of the stored identity).
  runtime::JobCount jobs;
};

/// The fold of the statuses, in route order: the first `failed`; else `provisioning` if any;
/// else `connecting` if any; else the first status; else `off`.
TunnelStatus overall_status(const Table& table);

}  // namespace lanternquill::tunnel
