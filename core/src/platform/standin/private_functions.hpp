// The two private functions behind "Disable unless needed" (a getter and a setter on a service's
// interface), and the loader that finds them once per loader.
#pragma once

#include "platform/plist/value.hpp"
#include "platform/standin/preferences_store.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace lanternquill::platform {

/// The getter and the setter of an interface's "Disable unless needed" value.
struct PrivateFunctions {
  /// The interface's value, or nothing when it has none.
  std::function<std::optional<plist::Value>(const standin::NetworkInterface&)> getter;
  /// Sets the value in the interface's preferences copy; false on failure, with the reason in
  /// the copy's last error.
  std::function<bool(const standin::NetworkInterface&, bool)> setter;
};

/// Loads the private functions on the first `get` and keeps the result, present or absent, for
/// the loader's life. Thread-safe: callers racing to be first wait for the one load.
class PrivateFunctionLoader {
 public:
  using Load = std::function<std::optional<PrivateFunctions>()>;

  explicit PrivateFunctionLoader(Load load) : load_(std::move(load)) {}
  PrivateFunctionLoader(const PrivateFunctionLoader&) = delete;
  PrivateFunctionLoader& operator=(const PrivateFunctionLoader&) = delete;

  const std::optional<PrivateFunctions>& get() {
    std::call_once(once_, [this] { functions_ = load_(); });
    return functions_;
  }

 private:
  Load load_;
  std::once_flag once_;
  std::optional<PrivateFunctions> functions_;
};

}  // namespace lanternquill::platform

namespace lanternquill::platform::standin {

/// The stand-in's pair, working on the preferences store: the getter reads the interface's
/// "DisableUntilNeeded" value, the setter writes 0 or 1 there.
std::optional<PrivateFunctions> load_private_functions();

}  // namespace lanternquill::platform::standin
