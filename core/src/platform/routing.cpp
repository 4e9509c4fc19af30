/*
 * Reads the network service setup from the preferences store and turns it into a Routing. The
 * result lists services in the store's service order, each marked as a phone or not, plus the
 * primary IPv4 interface from the dynamic store. A RoutingContext supplies the paths, the
 * private-function loader, link queries and other hooks, and production_context wires the system
 * objects once. routing() builds on read_routing and also marks services whose interface is among
 * the dev links as phones.
 */
#include "platform/detail/routing.hpp"
#include "platform/platform.hpp"

#include "platform/standin/route_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace lanternquill::platform {
namespace {

// Case-sensitive substring match on the display name for either of the two device names.
bool names_phone(const std::string& display_name) {
  return display_name.find("iPhone") != std::string::npos ||
         display_name.find("iPad") != std::string::npos;
}

// True unless the value is a number that is exactly 0.
bool disabled_unless_needed(const std::optional<plist::Value>& value) {
  // No value, a non-number, or an integer too large for int64 counts as set; in the last case
  // to_signed gives nothing, which is unequal to 0. Integer 0, 0.0 and -0.0 all give false.
  if (!value) {
    return true;
  }
  if (const plist::Integer* integer = value->get<plist::Integer>()) {
    return integer->to_signed() != 0;
  }
  if (const double* real = value->get<double>()) {
    return *real != 0.0;  // NaN compares unequal, so it reads as set
  }
  return true;
}

std::optional<std::string> primary_interface(const SystemPaths& paths) {
  const auto state = standin::dynamic_store_value(paths.route_table, standin::global_ipv4_key);
  // Any missing step gives nothing: no store value, no PrimaryInterface key, or a value that is
  // not a string.
  const plist::Value* primary = state ? state->find("PrimaryInterface") : nullptr;
  const std::string* name = primary == nullptr ? nullptr : primary->get<std::string>();
  return name == nullptr ? std::nullopt : std::optional<std::string>(*name);
}

PrivateFunctionLoader& process_loader() {
  // Function-local static, built on the first call and shared afterward; C++ runs this
  // initialization only once, even with concurrent first calls.
  static PrivateFunctionLoader loader(standin::load_private_functions);
  return loader;
}

}  // namespace

std::vector<PhoneInterface> SystemLinks::phone_interfaces() {
  return platform::phone_interfaces(paths_);
}

std::vector<Link> SystemLinks::usb_phones() {
  // Hands the current IPv4 addresses along with the paths.
  return platform::usb_phones(paths_, ipv4_addresses());
}

std::vector<std::string> SystemLinks::dev_links() { return platform::dev_links(); }

const std::optional<PrivateFunctions>& private_functions() { return process_loader().get(); }

const RoutingContext& production_context() {
  static SystemLinks links(production_paths());
  static standin::StoreAuthorizer authorizer(production_paths().preferences_store);
  static standin::ProcessRunner runner;
  // The context keeps pointers to the statics above, which live until the program exits. The root
  // check calls geteuid each time it runs, so it reflects the effective user at that moment.
  static const RoutingContext context{
      production_paths(), &process_loader(), &links,
      &authorizer,        &runner,           [] { return ::geteuid() == 0; }};
  return context;
}

ServiceEntry network_service(const standin::Service& service,
                             const std::set<std::string>& phone_interfaces,
                             const std::optional<PrivateFunctions>& functions) {
  std::optional<std::string> bsd_name;
  std::string display_name;
  if (service.interface) {
    bsd_name = service.interface->bsd_name;
    display_name = service.interface->display_name.value_or("");
  }
  ServiceEntry entry;
  entry.id = service.id;
  NetworkService& result = entry.service;
  // bsd_name is read here before it is moved into the result at the end, so this line must stay
  // above that move.
  result.isPhone = names_phone(display_name) || (bsd_name && phone_interfaces.contains(*bsd_name));
  // disabledUnlessNeeded is set only for phones that have an interface, and only when private
  // functions loaded; otherwise it keeps NetworkService's default.
  if (result.isPhone && service.interface && functions) {
    result.disabledUnlessNeeded = disabled_unless_needed(functions->getter(*service.interface));
  }
  // Without a service name, the display name is used, or an empty string when there is no
  // interface.
  result.name = service.name.value_or(display_name);
  result.enabled = service.enabled;
  result.interface = std::move(bsd_name);
  return entry;
}

ServiceEntry network_service(const standin::Service& service,
                             const std::set<std::string>& phone_interfaces) {
  // Uses the process-wide loader rather than one from a context.
  return network_service(service, phone_interfaces, private_functions());
}

std::optional<Routing> read_routing(const RoutingContext& context) {
  auto preferences = standin::PreferencesStore::open(context.paths.preferences_store);
  // A missing store, current set or service list gives no routing at all, while a missing service
  // order gives a routing with an empty order.
  if (!preferences) {
    return std::nullopt;
  }
  standin::PreferencesStore& store = **preferences;
  const std::optional<standin::NetworkSet> set = store.current_set();
  if (!set) {
    return std::nullopt;
  }
  const std::optional<std::vector<standin::Service>> services = store.services(*set);
  if (!services) {
    return std::nullopt;
  }
  const std::vector<std::string> order =
      store.service_order(*set).value_or(std::vector<std::string>{});

  std::set<std::string> phones;
  for (PhoneInterface& phone : context.links->phone_interfaces()) {
    phones.insert(std::move(phone.bsd_name));
  }
  const std::optional<PrivateFunctions>& functions = context.private_functions->get();
  std::vector<ServiceEntry> entries;
  entries.reserve(services->size());
  for (const standin::Service& service : *services) {
    entries.push_back(network_service(service, phones, functions));
  }

  Routing routing;
  // Follows the store's order: services absent from it are left out, and ids without a service are
  // skipped, each found by a linear search over entries.
  for (const std::string& id : order) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const ServiceEntry& entry) { return entry.id == id; });
    if (found != entries.end()) {
      routing.order.push_back(found->service);
    }
  }
  // Read separately, so a routing can list services yet have no primary interface.
  routing.primaryInterface = primary_interface(context.paths);
  return routing;
}

std::optional<Routing> read_routing() { return read_routing(production_context()); }

std::optional<Routing> routing(const RoutingContext& context) {
  std::optional<Routing> result = read_routing(context);
  if (!result) {
    return result;
  }
  const std::vector<std::string> dev_links = context.links->dev_links();
  // Only sets the phone flag, never clears it; disabledUnlessNeeded is not recomputed for services
  // marked here.
  for (NetworkService& service : result->order) {
    if (service.interface &&
        std::find(dev_links.begin(), dev_links.end(), *service.interface) != dev_links.end()) {
      service.isPhone = true;
    }
  }
  return result;
}

std::optional<Routing> routing() { return routing(production_context()); }

}  // namespace lanternquill::platform
