#include "tunnel/registry.hpp"

#include "tunnel/identity.hpp"

#include <variant>

namespace lanternquill {
namespace tunnel {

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

}  // namespace tunnel

Tunnel Tunnel::make(std::shared_ptr<TunnelHost> host, const std::filesystem::path& data_dir, tunnel::RelaySettings relay,
                    tunnel::Supervisor supervise, tunnel::Pause pause) {
  return Tunnel(std::make_shared<tunnel::Inner>(data_dir / tunnel::folder_name, std::move(host), std::move(relay),
                                                std::move(supervise), std::move(pause)));
}

void Tunnel::update(std::optional<std::map<std::string, std::string>> wanted) const {
  std::lock_guard lock(inner_->table_lock);
  auto& table = inner_->table;
  bool removed = false;
  for (auto entry = table.running.begin(); entry != table.running.end();) {
    if (wanted && wanted->contains(entry->first)) {
      ++entry;
      continue;
    }
    // Dropping the guard cancels the supervisor (and the session and bridges it runs).
    table.statuses.erase(entry->first);
    entry = table.running.erase(entry);
    removed = true;
  }
  if (wanted) {
    const auto executor = inner_->host->executor();
    for (auto& [label, udid] : *wanted) {
      if (table.running.contains(label)) {
        continue;
      }
      const std::uint64_t generation = ++table.generations;
      auto task = inner_->supervise(*this, tunnel::Route{label, generation}, udid);
      table.running.emplace(label, tunnel::Running{runtime::spawn(runtime::spread(executor), std::move(task)), generation});
    }
  }
  // Posted under the lock, so that folds reach the engine in the order they were made.
  if (removed) {
    inner_->host->send(Event{Event::TunnelChanged{tunnel::overall_status(table)}});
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

}  // namespace lanternquill
