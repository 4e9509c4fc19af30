// The kernel's IPv4 routing table as rows, and the gateway through which one interface routes:
// where the name-resolution stand-in sends its questions when the link names no server.
#pragma once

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
  std::string interface;
  Ipv4Address destination;
  Ipv4Address gateway;
  std::uint32_t flags = 0;  // RTF_UP 0x1, RTF_GATEWAY 0x2, ...
  std::uint32_t metric = 0;
  Ipv4Address mask;

  bool operator==(const RouteEntry&) const = default;
};

/// The rows of a /proc/net/route text; the heading line and malformed rows are skipped.
[[nodiscard]] std::vector<RouteEntry> parse_route_table(std::string_view text);

/// The gateway that `interface` routes through: its lowest-metric default route that is up and
/// has a gateway, else its lowest-metric other route with a gateway.
[[nodiscard]] std::optional<Ipv4Address> interface_gateway(const std::vector<RouteEntry>& routes,
                                                           std::string_view interface);

/// The routing table read from `path` (empty when it cannot be read).
[[nodiscard]] std::vector<RouteEntry> read_route_table(const std::filesystem::path& path);

}  // namespace lanternquill::platform::standin
