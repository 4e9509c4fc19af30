// The dynamic store's global IPv4 state, from the kernel's routing table: the primary interface
// is the one of the lowest-metric default route.
#pragma once

#include "platform/plist/value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::platform::standin {

/// The dynamic-store key of the global IPv4 state.
inline constexpr std::string_view global_ipv4_key = "State:/Network/Global/IPv4";

/// The interface of the default route (destination and mask 0, flag up) with the lowest
/// metric in a routing table in the /proc/net/route form; the first one listed wins a tie.
/// Names that are not valid UTF-8 have the bad bytes replaced by U+FFFD.
std::optional<std::string> primary_interface(std::string_view route_table);

/// The dynamic store's value of `key`: for the global IPv4 state, a dictionary holding
/// "PrimaryInterface" when the table at `route_table` has a default route; nothing for other
/// keys, without a default route or when the table cannot be read. Blocking.
std::optional<plist::Value> dynamic_store_value(const std::filesystem::path& route_table,
                                                std::string_view key);

}  // namespace lanternquill::platform::standin
