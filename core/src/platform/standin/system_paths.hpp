// Where the stand-ins for the operating system's facilities find them. Production code uses the
// defaults; tests hand in their own record pointing at fixtures.
#pragma once

#include <filesystem>

namespace lanternquill::platform {

struct SystemPaths {
  std::filesystem::path sysfs = "/sys";                       // device registry stand-in
  std::filesystem::path usbmuxd_socket = "/var/run/usbmuxd";  // the USB multiplexing daemon
  // The network preferences: current set, services, service order, per-interface flags.
  std::filesystem::path preferences_store =
      "/Library/Preferences/SystemConfiguration/preferences.plist";
  std::filesystem::path route_table = "/proc/net/route";          // the kernel's IPv4 routing table
  std::filesystem::path networksetup = "/usr/sbin/networksetup";  // changes the service order
};

/// The environment variable that points the running application at another preferences store.
inline constexpr const char* preferences_store_variable = "LANTERNQUILL_PREFERENCES_STORE";

/// The record the running application uses: the defaults, except the preferences store named by
/// LANTERNQUILL_PREFERENCES_STORE and the networksetup shipped beside the executable
/// ("../Helpers/networksetup" from its folder) when there is one. Made once, on the first call;
/// safe from any thread.
const SystemPaths& production_paths();

}  // namespace lanternquill::platform
