#include "proxy/detail/head.hpp"

#include "proxy/detail/message.hpp"
#include "proxy/text.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>

namespace lanternquill::proxy {
namespace {

constexpr std::string_view head_end = "\r\n\r\n";

}  // namespace

// Gives nothing both while the blank line ending the head has not arrived yet and when the head is
// not valid UTF-8 or its request line lacks two spaces.
std::optional<HttpHead> HttpHead::parse(std::string_view bytes) {
  const std::size_t end = bytes.find(head_end);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view head = bytes.substr(0, end + head_end.size());
  if (!utf8::valid(head)) {
    return std::nullopt;
  }

  // The head ends with CR LF CR LF, so the pieces split at CR LF end with two empty ones.
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = head.find("\r\n", from);
    if (at == std::string_view::npos) {
      pieces.push_back(head.substr(from));
      break;
    }
    pieces.push_back(head.substr(from, at - from));
    from = at + 2;
  }

  const std::string_view line = pieces.front();
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }

  HttpHead parsed;
  parsed.method = std::string(line.substr(0, first));
  parsed.target = std::string(line.substr(first + 1, second - first - 1));
  parsed.version = std::string(line.substr(second + 1));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Only the trailing empty pieces are skipped here; a line without a colon is dropped by
    // `split_header_line` without failing the parse.
    if (pieces[i].empty()) {
      continue;
    }
    if (auto pair = proxy::split_header_line(pieces[i])) {
      parsed.headers.push_back(std::move(*pair));
    }
  }
  // Bytes that arrived in the same read after the head, such as the start of a body or of a
  // tunnelled handshake.
  parsed.rest = std::string(bytes.substr(head.size()));
  return parsed;
}

// Names compare case-insensitively and the first match wins, so a repeated header's later values
// are never returned.
std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (proxy::ascii_iequals(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::optional<Destination> HttpHead::destination() const {
  if (method == "CONNECT") {
    auto host_port = proxy::split_host_port(target, 443);
    if (!host_port) {
      return std::nullopt;
    }
    return Destination{std::move(host_port->first), host_port->second, rest, true};
  }

  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !proxy::ascii_iequals(std::string_view(target).substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  const std::string_view after = std::string_view(target).substr(scheme.size());
  const std::size_t path_at = std::min(after.find_first_of("/?"), after.size());
  const std::string_view authority = after.substr(0, path_at);
  const std::string_view path_part = after.substr(path_at);
  const std::size_t at_sign = authority.rfind('@');
  const std::string_view host_port_text = at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);

  auto host_port = proxy::split_host_port(host_port_text, 80);
  // Unlike CONNECT, an empty host is refused here.
  if (!host_port || host_port->first.empty()) {
    return std::nullopt;
  }

  std::string path;
  if (path_part.empty()) {
    path = "/";
  } else if (path_part.front() == '?') {
    path = "/";
    path += path_part;
  } else {
    path = std::string(path_part);
  }

  // The origin learns the authority from Host (RFC 9112 section 3.2.2): the target's, first,
  // whatever the client sent as Host; hop-by-hop headers stay here.
  const proxy::HopByHop hop(headers);
  std::string first_bytes;
  first_bytes.reserve(target.size() + rest.size() + 256);
  first_bytes.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // The authority text is copied as sent, port included, so "h:8080" stays "h:8080".
  first_bytes.append("Host: ").append(host_port_text).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (!proxy::ascii_iequals(name, "host") && !hop.dropped(name)) {
      first_bytes.append(name).append(": ").append(value).append("\r\n");
    }
  }
  // The origin closes after its one response, which matches the single response this form allows.
  first_bytes.append("Connection: close\r\n\r\n");
  first_bytes.append(rest);
  return Destination{std::move(host_port->first), host_port->second, std::move(first_bytes), false};
}

// Accepts one optional '+' and then only digits. "99999" saturates to 65536 and is refused, and ""
// or "+" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Saturate above the largest port, so that no number of digits wraps into a valid one.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A missing or unparsable port falls back to `default_port` instead of failing: "h:x" gives ("h",
// default), and "[::1]:8080" gives ("::1", 8080). Anything after ']' that does not start with ':'
// is ignored, and two colons without brackets are refused.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, std::uint16_t default_port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string host(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    std::uint16_t port = default_port;
    if (!after.empty() && after.front() == ':') {
      port = parse_port(after.substr(1)).value_or(default_port);
    }
    return std::pair{std::move(host), port};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::pair{std::string(text), default_port};
  }
  if (text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, colon)), parse_port(text.substr(colon + 1)).value_or(default_port)};
}

// Only the value is trimmed; the name keeps any surrounding white space.
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(line.substr(0, colon)), std::string(utf8::trim_white_space(line.substr(colon + 1)))};
}

}  // namespace lanternquill::proxy
