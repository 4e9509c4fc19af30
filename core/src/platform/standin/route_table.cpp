/*
 * Reads the kernel routing table text into RouteEntry rows and answers two questions from it:
 * which interface carries the preferred default route, and which gateway a given interface routes
 * through. dynamic_store_value exposes the first as a one-key dictionary under PrimaryInterface
 * and rereads the table file on every call. Parsing skips the first line as the heading and drops
 * any row whose address, flag or metric columns do not parse.
 */
#include "platform/standin/route_table.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace lanternquill::platform::standin {
namespace {

constexpr std::uint32_t route_up = 0x1;       // RTF_UP
constexpr std::uint32_t route_gateway = 0x2;  // RTF_GATEWAY

// Splits on runs of spaces and tabs; a line of only blanks gives no fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    found.push_back(line.substr(start, end - start));
    at = end;
  }
  return found;
}

// The whole field must parse in `base`: "1A" gives 26 in base 16 and nothing in base 10.
std::optional<std::uint32_t> number(std::string_view text, int base) {
  std::uint32_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The kernel prints each address as the hexadecimal value of its network-order bytes read as
// one host-order word, so copying the word back gives the bytes in order on any host.
std::optional<Ipv4Address> address(std::string_view text) {
  const auto word = number(text, 16);
  if (!word) {
    return std::nullopt;
  }
  Ipv4Address result;
  std::memcpy(result.octets.data(), &*word, 4);
  return result;
}

bool is_default(const RouteEntry& route) { return route.destination == Ipv4Address{} && route.mask == Ipv4Address{}; }

// A route without a device (a blackhole or unreachable route) reads as the device "*".
bool has_device(const RouteEntry& route) { return !route.interface.empty() && route.interface != "*"; }

}  // namespace

std::vector<RouteEntry> parse_route_table(std::string_view text) {
  std::vector<RouteEntry> routes;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The min keeps remove_prefix in bounds when the last line has no newline.
    text.remove_prefix(std::min(end + 1, text.size()));
    // The first line is always taken as the heading and skipped without parsing.
    if (std::exchange(heading, false)) {
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const auto row = fields(line);
    if (row.size() < 8) {
      continue;
    }
    const auto destination = address(row[1]);
    const auto gateway = address(row[2]);
    const auto flags = number(row[3], 16);
    const auto metric = number(row[6], 10);
    const auto mask = address(row[7]);
    if (!destination || !gateway || !flags || !metric || !mask) {
      continue;
    }
    routes.push_back(RouteEntry{std::string(row[0]), *destination, *gateway, *flags, *metric, *mask});
  }
  return routes;
}

std::vector<RouteEntry> read_route_table(const std::filesystem::path& path) {
  const auto text = os::read_file(path);
  return text ? parse_route_table(*text) : std::vector<RouteEntry>{};
}

// Only up default routes with a real device compete; the gateway flag is not required, and when
// metrics are equal the first row wins.
std::optional<std::string> primary_interface(const std::vector<RouteEntry>& routes) {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& route : routes) {
    if (is_default(route) && has_device(route) && (route.flags & route_up) != 0 &&
        (best == nullptr || route.metric < best->metric)) {
      best = &route;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return utf8::lossy(best->interface);
}

std::optional<Ipv4Address> interface_gateway(const std::vector<RouteEntry>& routes, std::string_view interface) {
  const RouteEntry* best = nullptr;
  // Default routes rank first and lower metrics next: a default at metric 600 gives (0, 600) and
  // beats a subnet route's (1, 0).
  auto rank = [](const RouteEntry& route) { return std::pair{is_default(route) ? 0 : 1, route.metric}; };
  for (const RouteEntry& route : routes) {
    const bool usable = route.interface == interface && (route.flags & route_up) != 0 &&
                        (route.flags & route_gateway) != 0 && route.gateway != Ipv4Address{};
    // The strict comparison keeps the earlier of two rows with equal ranks.
    if (usable && (best == nullptr || rank(route) < rank(*best))) {
      best = &route;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->gateway;
}

std::optional<plist::Value> dynamic_store_value(const std::filesystem::path& route_table, std::string_view key) {
  // Only global_ipv4_key is answered; every other key reads as absent.
  if (key != global_ipv4_key) {
    return std::nullopt;
  }
  const std::optional<std::string> primary = primary_interface(read_route_table(route_table));
  if (!primary) {
    return std::nullopt;
  }
  // A dictionary whose single key is PrimaryInterface; when no default route qualifies, the
  // function returns nothing above instead.
  return plist::Value(plist::Dictionary{{"PrimaryInterface", *primary}});
}

}  // namespace lanternquill::platform::standin
