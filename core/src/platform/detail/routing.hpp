// The network-service order snapshot: the current set's services in service order, each with
// its name, interface, whether it is a phone service, whether it is enabled and whether
// "Disable unless needed" holds its link down, plus the interface of the default route.
//
// Every reading opens its own preferences copy and reads the phone facts afresh; the readings
// share only the once-loaded private functions, so concurrent readings are safe. They block:
// call them on the blocking pool.
#pragma once

#include "platform/detail/links.hpp"
#include "platform/standin/authorizer.hpp"
#include "platform/standin/command_runner.hpp"
#include "platform/standin/preferences_store.hpp"
#include "platform/standin/private_functions.hpp"
#include "platform/standin/system_paths.hpp"
#include "state/model.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lanternquill::platform {

/// The phone facts a reading and a repair use.
class LinksSource {
 public:
  virtual ~LinksSource() = default;
  virtual std::vector<PhoneInterface> phone_interfaces() = 0;
  virtual std::vector<Link> usb_phones() = 0;
  virtual std::vector<std::string> dev_links() = 0;
};

/// The system's phone facts: the registry under `paths`, the interface addresses and the
/// LANTERNQUILL_DEV_LINK of the process environment, read on every call.
class SystemLinks final : public LinksSource {
 public:
  explicit SystemLinks(SystemPaths paths) : paths_(std::move(paths)) {}
  std::vector<PhoneInterface> phone_interfaces() override;
  std::vector<Link> usb_phones() override;
  std::vector<std::string> dev_links() override;

 private:
  SystemPaths paths_;
};

/// What the reading and the repair use of the system. Every pointer is set and outlives the
/// calls it is passed to; the objects are safe to share between threads.
struct RoutingContext {
  SystemPaths paths;
  PrivateFunctionLoader* private_functions = nullptr;
  LinksSource* links = nullptr;
  standin::Authorizer* authorizer = nullptr;  // only the repair
  standin::CommandRunner* runner = nullptr;   // only the repair
  std::function<bool()> running_as_root;      // only the repair; the effective user is root
};

/// The running application's context: `production_paths`, the process-wide private functions,
/// the system's phone facts, the authorizer of the preferences store, real child processes.
const RoutingContext& production_context();

/// One service while reading: its id (only used for ordering) and what the snapshot keeps.
struct ServiceEntry {
  std::string id;
  NetworkService service;

  bool operator==(const ServiceEntry&) const = default;
};

/// The process-wide private functions, loaded on the first call.
const std::optional<PrivateFunctions>& private_functions();

/// One service of the preferences: a phone service when its interface's display name contains
/// "iPhone" or "iPad", or its BSD name is in `phone_interfaces`; "Disable unless needed" is read
/// with `functions` for phone services only (no value or anything but a number equal to 0
/// reads as set).
ServiceEntry network_service(const standin::Service& service,
                             const std::set<std::string>& phone_interfaces,
                             const std::optional<PrivateFunctions>& functions);
/// The same, with the process-wide private functions.
ServiceEntry network_service(const standin::Service& service,
                             const std::set<std::string>& phone_interfaces);

/// The snapshot, without marking development links; nothing when the preferences, their
/// current set or its services cannot be read.
std::optional<Routing> read_routing(const RoutingContext& context);
std::optional<Routing> read_routing();

/// `read_routing`, then every service on a development-link interface marked as a phone. (With
/// `production_context()`: `platform::routing` in platform.hpp.)
std::optional<Routing> routing(const RoutingContext& context);

}  // namespace lanternquill::platform
