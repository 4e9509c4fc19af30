#include "platform/detail/fix_routing.hpp"
#include "platform/platform.hpp"

#include "runtime/runtime.hpp"
#include "state/state.hpp"

#include <algorithm>
#include <set>

namespace lanternquill::platform {
namespace {

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += name;
  }
  return joined;
}

// The wanted order through networksetup; the success message, or the failure text.
Result<std::string> set_service_order(const RoutingContext& context,
                                      const std::vector<std::string>& wanted) {
  std::vector<std::string> arguments{"-ordernetworkservices"};
  arguments.insert(arguments.end(), wanted.begin(), wanted.end());
  auto ran = context.runner->run(context.paths.networksetup, arguments);
  if (!ran) {
    return Error::text("cannot run networksetup: " + ran.error().message());
  }
  const std::string detail(utf8::trim_white_space(utf8::lossy(ran->out) + utf8::lossy(ran->err)));
  // The command reports trouble on its output even when it exits with success.
  if (!ran->status.success() || !detail.empty()) {
    const std::string reason = detail.empty() ? ran->status.describe() : detail;
    return Error::text("networksetup could not change the service order: " + reason +
                 ". An administrator can move iPhone USB below Wi-Fi in System Settings > Network "
                 "> \u2026 > Set Service Order.");
  }
  return std::string("Moved iPhone services below the other networks: " + join(wanted) + ".");
}

// The preferences opened for a change, under the store's lock: what is read, changed and
// committed is never overwritten by another repair in between.
struct Change {
  standin::StoreLock lock;
  std::unique_ptr<standin::PreferencesStore> store;
};

// Opens the preferences for a change, asking for the right first unless running as root (so the
// lock is not held while the administrator dialog waits).
Result<Change> open_for_change(const RoutingContext& context) {
  if (!context.running_as_root()) {
    const std::unique_ptr<standin::Authorization> authorization = context.authorizer->create();
    if (!authorization) {
      return Error::text("cannot ask for an administrator password");
    }
    const std::int32_t status =
        authorization->copy_rights(standin::network_right, standin::authorization_flags);
    if (status == standin::authorization_canceled) {
      return Error::text("cancelled: the iPhone link stays off while Wi-Fi works");
    }
    if (status != 0) {
      return Error::text("macOS refused the change (" + std::to_string(status) +
                   "). On a Mac without a screen run `sudo lanternquill routing --fix`.");
    }
  }
  auto lock = standin::StoreLock::acquire(context.paths.preferences_store);
  if (!lock) {
    return Error::text("cannot open the network settings");
  }
  auto store = standin::PreferencesStore::open(context.paths.preferences_store);
  if (!store) {
    return Error::text("cannot open the network settings");
  }
  return Change{std::move(*lock), std::move(*store)};
}

// Clears the flag on every service of the set on one of `interfaces`, then saves.
Result<void> clear_flags(const RoutingContext& context, const PrivateFunctions& functions,
                         const std::set<std::string>& interfaces) {
  auto opened = open_for_change(context);
  if (!opened) {
    return opened.error();
  }
  standin::PreferencesStore& store = *opened->store;
  const std::optional<standin::NetworkSet> set = store.current_set();
  std::optional<std::vector<standin::Service>> services;
  if (set) {
    services = store.services(*set);
  }
  if (!services) {
    return Error::text("cannot read the network services");
  }
  for (const standin::Service& service : *services) {
    if (!service.interface || !service.interface->bsd_name ||
        !interfaces.contains(*service.interface->bsd_name)) {
      continue;
    }
    if (!functions.setter(*service.interface, false)) {
      return Error::text("cannot change " + *service.interface->bsd_name + ": " + store.last_error());
    }
  }
  if (auto saved = store.commit(opened->lock); !saved) {
    return Error::text("cannot save the network settings: " + saved.error().message());
  }
  return {};
}

}  // namespace

Result<std::string> fix_routing(const RoutingContext& context) {
  // The same reading as the warnings', development links marked as phones: what they report
  // above another network is what is moved, and nothing they still report is "nothing to fix".
  const std::optional<Routing> routing = platform::routing(context);
  if (!routing) {
    return Error::text("cannot read the network service order");
  }
  std::vector<std::string> messages;

  if (const auto wanted = state::fixed_service_order(*routing)) {
    auto moved = set_service_order(context, *wanted);
    if (!moved) {
      return moved.error();
    }
    messages.push_back(std::move(*moved));
  }

  // Read after any order change. Development links are never targets: they are not USB phones,
  // and their services' flag is not read.
  std::set<std::string> down;
  for (const Link& link : context.links->usb_phones()) {
    if (link.blocked == BlockReason::linkDown && link.interface) {
      down.insert(*link.interface);
    }
  }
  std::vector<std::string> target_names;
  std::set<std::string> target_interfaces;
  for (const NetworkService& service : routing->order) {
    if (service.disabledUnlessNeeded && service.interface && down.contains(*service.interface)) {
      target_names.push_back(service.name);
      target_interfaces.insert(*service.interface);
    }
  }

  if (!target_names.empty()) {
    const std::optional<PrivateFunctions>& functions = context.private_functions->get();
    if (!functions) {
      return Error::text("this macOS has no \"Disable unless needed\" setting to change");
    }
    if (auto cleared = clear_flags(context, *functions, target_interfaces); !cleared) {
      return cleared.error();
    }
    messages.push_back("Turned off \"Disable unless needed\" for " + join(target_names) +
                       ": the iPhone link comes up in a few seconds, and Wi-Fi stays the Mac's "
                       "network.");
  }

  if (messages.empty()) {
    return std::string("Nothing to fix: iPhones are below the other networks and their links are not held down.");
  }
  std::string result = messages.front();
  for (std::size_t i = 1; i < messages.size(); ++i) {
    result += " " + messages[i];
  }
  return result;
}

Result<std::string> fix_routing() { return fix_routing(production_context()); }

}  // namespace lanternquill::platform
