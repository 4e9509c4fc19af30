/*
 * Parses /proc/net/route text into RouteEntry rows and picks the gateway one interface routes
 * through. Each line is split into whitespace fields, and the addresses, flags and metric are read
 * from fixed columns. Any row where one of these fails to parse is dropped, and that also drops
 * the heading. interface_gateway then ranks one interface's usable rows, putting default routes
 * before other routes and lower metrics first.
 */
#include "platform/standin/route_gateway.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lanternquill::platform::standin {
namespace {

constexpr std::uint32_t route_up = 0x1;
constexpr std::uint32_t route_gateway = 0x2;

// The whole field must be hexadecimal with no 0x prefix; trailing text, an empty field or a value
// above 32 bits gives nothing.
std::optional<std::uint32_t> hex(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value, 16);
  if (error != std::errc() || at != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The kernel prints each address as the hexadecimal value of its network-order bytes read as
// one host-order word, so copying the word back gives the bytes in order on any host.
std::optional<Ipv4Address> address(std::string_view text) {
  auto word = hex(text);
  if (!word) {
    return std::nullopt;
  }
  Ipv4Address result;
  // Example on a little-endian host: "0100A8C0" parses to 0x0100A8C0, whose bytes in memory are C0
  // A8 00 01, that is 192.168.0.1.
  std::memcpy(result.octets.data(), &*word, 4);
  return result;
}

// Runs of spaces and tabs count as one separator, so the kernel's column padding gives no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
      ++at;
    }
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
      ++end;
    }
    if (end > at) {
      out.push_back(line.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

}  // namespace

std::vector<RouteEntry> parse_route_table(std::string_view text) {
  std::vector<RouteEntry> routes;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const auto row = fields(text.substr(from, end - from));
    // Stepping past the newline ends the loop after the last line, whether or not it ends in a
    // newline.
    from = end + 1;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    if (row.size() < 8) {
      continue;
    }
    auto destination = address(row[1]);
    auto gateway = address(row[2]);
    auto flags = hex(row[3]);
    auto metric = decimal(row[6]);
    auto mask = address(row[7]);
    if (!destination || !gateway || !flags || !metric || !mask) {
      continue;  // the heading line, or a row we cannot read
    }
    routes.push_back(RouteEntry{std::string(row[0]), *destination, *gateway, *flags, *metric, *mask});
  }
  return routes;
}

std::optional<Ipv4Address> interface_gateway(const std::vector<RouteEntry>& routes, std::string_view interface) {
  const RouteEntry* best = nullptr;
  auto rank = [](const RouteEntry& route) {
    // Example: a default route at metric 600 ranks (0, 600) and beats a subnet route at metric 0,
    // which ranks (1, 0).
    const bool is_default = route.destination == Ipv4Address{} && route.mask == Ipv4Address{};
    return std::pair{is_default ? 0 : 1, route.metric};
  };
  for (const RouteEntry& route : routes) {
    // A route must be up, flagged as going through a gateway and carry a nonzero gateway; when
    // ranks are equal, the earlier row stays.
    const bool usable = route.interface == interface && (route.flags & route_up) != 0 &&
                        (route.flags & route_gateway) != 0 && route.gateway != Ipv4Address{};
    if (usable && (best == nullptr || rank(route) < rank(*best))) {
      best = &route;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->gateway;
}

std::vector<RouteEntry> read_route_table(const std::filesystem::path& path) {
  std::ifstream file(path);
  // An unreadable file reads as an empty table, and interface_gateway answers that with nothing.
  if (!file) {
    return {};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse_route_table(text.str());
}

}  // namespace lanternquill::platform::standin
