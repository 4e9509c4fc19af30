#include "platform/standin/route_table.hpp"

#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace lanternquill::platform::standin {
namespace {

constexpr std::uint32_t route_up = 0x1;  // RTF_UP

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

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> primary_interface(std::string_view route_table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line names them.
  std::optional<std::string_view> best;
  std::uint64_t best_metric = 0;
  bool heading = true;
  while (!route_table.empty()) {
    const std::size_t end = std::min(route_table.find('\n'), route_table.size());
    const std::string_view line = route_table.substr(0, end);
    route_table.remove_prefix(std::min(end + 1, route_table.size()));
    if (std::exchange(heading, false)) {
      continue;
    }
    const auto columns = fields(line);
    if (columns.size() < 8) {
      continue;
    }
    const auto destination = number<std::uint32_t>(columns[1], 16);
    const auto flags = number<std::uint32_t>(columns[3], 16);
    const auto metric = number<std::uint64_t>(columns[6], 10);
    const auto mask = number<std::uint32_t>(columns[7], 16);
    if (destination != 0u || mask != 0u || !flags || (*flags & route_up) == 0 || !metric) {
      continue;
    }
    if (!best || *metric < best_metric) {
      best = columns[0];
      best_metric = *metric;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  return utf8::lossy(*best);
}

std::optional<plist::Value> dynamic_store_value(const std::filesystem::path& route_table,
                                                std::string_view key) {
  if (key != global_ipv4_key) {
    return std::nullopt;
  }
  const int fd = ::open(route_table.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::optional<std::string> primary = primary_interface(text);
  if (!primary) {
    return std::nullopt;
  }
  return plist::Value(plist::Dictionary{{"PrimaryInterface", *primary}});
}

}  // namespace lanternquill::platform::standin
