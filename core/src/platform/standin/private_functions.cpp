/*
 * Builds the getter and setter as lambdas over PreferencesStore, so both act on the in-memory copy
 * a NetworkInterface points back at; nothing reaches the file until that store commits.
 */
#include "platform/standin/private_functions.hpp"

namespace lanternquill::platform::standin {

std::optional<PrivateFunctions> load_private_functions() {
  PrivateFunctions functions;
  functions.getter = [](const NetworkInterface& interface) -> std::optional<plist::Value> {
    if (interface.store == nullptr) {
      return std::nullopt;
    }
    return interface.store->disable_until_needed(interface.service_id);
  };
  functions.setter = [](const NetworkInterface& interface, bool on) {
    return interface.store != nullptr &&
           interface.store->set_disable_until_needed(interface.service_id, on);
  };
  return functions;
}

}  // namespace lanternquill::platform::standin
