// The kernel's IPv4 routing table (/proc/net/route), read once into rows, and the two questions
// asked of it: the primary interface (the dynamic store's global IPv4 state), and the gateway
// through which one interface routes (where the name-resolution stand-in sends its questions
// when the link names no server).
#pragma once

#include "platform/plist/value.hpp"
#include "state/model.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::platform::standin {

/// One row of the routing table.
struct RouteEntry {
  std::string interface;  // raw bytes, as the kernel gives them
  Ipv4Address destination;
  Ipv4Address gateway;
  std::uint32_t flags = 0;  // RTF_UP 0x1, RTF_GATEWAY 0x2, ...
  std::uint32_t metric = 0;
  Ipv4Address mask;

  bool operator==(const RouteEntry&) const = default;
};

/// The rows of a table in the /proc/net/route form: the first line is the heading and is
/// skipped; so is every row with fewer than eight columns or a column that does not read
/// (addresses, flags and mask in hexadecimal, the metric in decimal).
[[nodiscard]] std::vector<RouteEntry> parse_route_table(std::string_view text);

/// The rows of the table at `path`; none when it cannot be read. Blocking.
[[nodiscard]] std::vector<RouteEntry> read_route_table(const std::filesystem::path& path);

/// The interface of the default route (destination and mask 0, flag up, a device) with the
/// lowest metric; the first one listed wins a tie. A route without a device (a blackhole route
/// reads as the device "*") never names the primary interface. Names that are not valid UTF-8 have the bad bytes
/// replaced by U+FFFD.
[[nodiscard]] std::optional<std::string> primary_interface(const std::vector<RouteEntry>& routes);

/// The gateway that `interface` routes through: its lowest-metric default route that is up and
/// has a gateway, else its lowest-metric other route with a gateway.
[[nodiscard]] std::optional<Ipv4Address> interface_gateway(const std::vector<RouteEntry>& routes,
                                                           std::string_view interface);

/// The dynamic-store key of the global IPv4 state.
inline constexpr std::string_view global_ipv4_key = "State:/Network/Global/IPv4";

/// The dynamic store's value of `key`: for the global IPv4 state, a dictionary holding
/// "PrimaryInterface" when the table at `route_table` has a default route; nothing for other
/// keys, without a default route or when the table cannot be read. Blocking.
std::optional<plist::Value> dynamic_store_value(const std::filesystem::path& route_table, std::string_view key);

}  // namespace lanternquill::platform::standin
