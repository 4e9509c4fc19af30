/*
 * Implements the -ordernetworkservices command against the preferences store. Under the store lock
 * it reads the current set's services and service order, maps each given name to a service id,
 * puts those ids first and the rest of the old order after them, then writes and commits. Every
 * failure returns its message with a newline and status 1; success returns an empty result.
 */
#include "platform/standin/networksetup.hpp"

#include "platform/standin/preferences_store.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace lanternquill::platform::standin {
namespace {

constexpr std::string_view order_option = "-ordernetworkservices";

CommandResult usage() {
  return {"Usage: networksetup -ordernetworkservices <service1> <service2> <service3> <...>\n", 1};
}

CommandResult failure(std::string text) { return {std::move(text) + "\n", 1}; }

// A service's name as the user sees it: its own, else its interface's display name.
std::string shown_name(const Service& service) {
  if (service.name) {
    return *service.name;
  }
  if (service.interface && service.interface->display_name) {
    return *service.interface->display_name;
  }
  return {};
}

}  // namespace

CommandResult networksetup(const std::filesystem::path& store_path,
                           std::span<const std::string> arguments) {
  // At least one service name must follow the option.
  if (arguments.size() < 2 || arguments.front() != order_option) {
    return usage();
  }
  const std::span<const std::string> names = arguments.subspan(1);

  // The lock is taken before opening and held until commit, so no other writer changes the store
  // between the read and the write.
  auto lock = StoreLock::acquire(store_path);
  if (!lock) {
    return failure(lock.error().message());
  }
  auto opened = PreferencesStore::open(store_path);
  if (!opened) {
    return failure(opened.error().message());
  }
  PreferencesStore& store = **opened;
  const std::optional<NetworkSet> set = store.current_set();
  std::optional<std::vector<Service>> services;
  if (set) {
    services = store.services(*set);
  }
  if (!services) {
    return failure("cannot read the network services of the current set");
  }
  const std::vector<std::string> current =
      store.service_order(*set).value_or(std::vector<std::string>{});

  // Candidates in the order a name is matched: services in service order first, then the rest.
  std::vector<const Service*> candidates;
  // An id repeated in the order, or one that names no service, adds no second candidate.
  for (const std::string& id : current) {
    const auto found = std::find_if(services->begin(), services->end(),
                                    [&](const Service& service) { return service.id == id; });
    if (found != services->end() &&
        std::find(candidates.begin(), candidates.end(), &*found) == candidates.end()) {
      candidates.push_back(&*found);
    }
  }
  for (const Service& service : *services) {
    if (std::find(candidates.begin(), candidates.end(), &service) == candidates.end()) {
      candidates.push_back(&service);
    }
  }

  std::vector<std::string> order;
  for (const std::string& name : names) {
    const auto match = std::find_if(
        candidates.begin(), candidates.end(),
        [&](const Service* service) { return service != nullptr && shown_name(*service) == name; });
    if (match == candidates.end()) {
      return failure(name + " is not a recognized network service");
    }
    order.push_back((*match)->id);
    *match = nullptr;  // a name given twice takes the next service of that name
  }
  // Ids of the old order that were not named keep their relative order after the named ones,
  // unmatched ids included. A service missing from the old order and not named is not added.
  // Example: the old order A, B, C and one name matching C give C, A, B.
  for (const std::string& id : current) {
    if (std::find(order.begin(), order.end(), id) == order.end()) {
      order.push_back(id);
    }
  }

  if (!store.set_service_order(*set, order)) {
    return failure(store.last_error());
  }
  if (auto saved = store.commit(*lock); !saved) {
    return failure(saved.error().message());
  }
  return {};
}

}  // namespace lanternquill::platform::standin
