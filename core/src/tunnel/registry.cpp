#include "tunnel/registry.hpp"

#include "tunnel/detail/identity.hpp"
#include "tunnel/detail/registry.hpp"

#include <variant>
#include <vector>

namespace lanternquill::tunnel {

Inner::Inner(std::filesystem::path dir_, std::shared_ptr<TunnelHost> host_, RelaySettings relay_,
             Supervisor supervise_, Pause pause_)
    : dir(std::move(dir_)),
      host(std::move(host_)),
      relay(std::move(relay_)),
      supervise(std::move(supervise_)),
      pause(std::move(pause_)) {}

TunnelStatus overall_status(const Table& table) {
  const auto& statuses = table.statuses;
  for (const auto& [route, status] : statuses) {
    if (std::holds_alternative<TunnelStatus::Failed>(status.value)) {
      return status;
    }
  }
  for (const auto& kind : {TunnelStatus{TunnelStatus::Provisioning{}}, TunnelStatus{TunnelStatus::Connecting{}}}) {
    for (const auto& [route, status] : statuses) {
      if (status == kind) {
        return kind;
      }
    }
  }
  if (!statuses.empty()) {
    return statuses.begin()->second;
  }
  return TunnelStatus{TunnelStatus::Off{}};
}

namespace {

// Forgets every route without posting and cancels every task of the registry; later updates
// start nothing. The supervisors' guards are dropped outside the table lock, before the rest of
// the tasks are cancelled.
void close(Inner& inner) {
  Table forgotten;
  {
    std::lock_guard lock(inner.table_lock);
    inner.table.stopped = true;
    forgotten.running.swap(inner.table.running);
    forgotten.statuses.swap(inner.table.statuses);
  }
  forgotten.running.clear();
  inner.tasks.close();
}

}  // namespace

// The owning handles' share: the last one gone cancels everything the registry runs.
struct Tunnel::Owner {
  explicit Owner(std::shared_ptr<tunnel::Inner> i) : inner(std::move(i)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { tunnel::close(*inner); }
  std::shared_ptr<tunnel::Inner> inner;
};

Tunnel Tunnel::make(std::shared_ptr<TunnelHost> host, const std::filesystem::path& data_dir, tunnel::RelaySettings relay,
                    tunnel::Supervisor supervise, tunnel::Pause pause) {
  auto inner = std::make_shared<tunnel::Inner>(data_dir / tunnel::folder_name, std::move(host), std::move(relay),
                                               std::move(supervise), std::move(pause));
  auto owner = std::make_shared<const Owner>(inner);
  return Tunnel(std::move(inner), std::move(owner));
}

void Tunnel::update(std::optional<std::map<std::string, std::string>> wanted) const {
  // A new route is entered with its generation first and its supervisor started after the lock
  // is released: a task spawned onto the current thread's context runs at once, and its first
  // report must find its route in place.
  struct Starting {
    std::string label;
    std::string udid;
    std::uint64_t generation = 0;
  };
  std::vector<Starting> starting;
  std::vector<tunnel::Running> removed;
  {
    std::lock_guard lock(inner_->table_lock);
    auto& table = inner_->table;
    if (table.stopped) {
      return;
    }
    for (auto entry = table.running.begin(); entry != table.running.end();) {
      if (wanted && wanted->contains(entry->first)) {
        ++entry;
        continue;
      }
      table.statuses.erase(entry->first);
      removed.push_back(std::move(entry->second));
      entry = table.running.erase(entry);
    }
    if (wanted) {
      for (auto& [label, udid] : *wanted) {
        if (table.running.contains(label)) {
          continue;
        }
        const std::uint64_t generation = ++table.generations;
        table.running.emplace(label, tunnel::Running{runtime::AbortOnDrop(), generation});
        starting.push_back({label, std::move(udid), generation});
      }
    }
    // Posted under the lock, so that folds reach the engine in the order they were made.
    if (!removed.empty()) {
      inner_->host->send(Event{Event::TunnelChanged{tunnel::overall_status(table)}});
    }
  }
  // Dropping the guards cancels the removed supervisors (and the sessions and bridges they run).
  removed.clear();
  if (starting.empty()) {
    return;
  }
  const auto executor = inner_->host->executor();
  for (auto& route : starting) {
    auto task = inner_->supervise(Tunnel(inner_), tunnel::Route{route.label, route.generation}, std::move(route.udid));
    auto supervisor = inner_->tasks.spawn_with_handle(runtime::spread(executor), std::move(task));
    std::lock_guard lock(inner_->table_lock);
    // The route may have gone again meanwhile (the registry stopped): its supervisor goes too.
    const auto entry = inner_->table.running.find(route.label);
    if (entry != inner_->table.running.end() && entry->second.generation == route.generation) {
      entry->second.supervisor = std::move(supervisor);
    }
  }
}

void Tunnel::report(const tunnel::Route& route, TunnelStatus status) const {
  std::lock_guard lock(inner_->table_lock);
  auto& table = inner_->table;
  const auto running = table.running.find(route.label);
  if (running == table.running.end() || running->second.generation != route.generation) {
    return;
  }
  table.statuses.insert_or_assign(route.label, std::move(status));
  inner_->host->send(Event{Event::TunnelChanged{tunnel::overall_status(table)}});
}

void Tunnel::stop() const {
  tunnel::close(*inner_);
  inner_->tasks.wait_empty();
  inner_->jobs.wait_idle();
}

}  // namespace lanternquill::tunnel
