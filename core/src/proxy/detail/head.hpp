// The proxy request head: parsing one HTTP head out of the bytes a client sent, header lookup,
// and where the request asks to go with the bytes to send there first. Pure and synchronous.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternquill::proxy {

/// Where a proxy request asks to go.
struct Destination {
  std::string host;  // name or address to dial, without brackets, case as sent
  std::uint16_t port = 0;
  std::string first_bytes;  // what is written upstream before relaying begins
  bool connect = false;     // CONNECT: the client first gets "200 Connection Established"

  bool operator==(const Destination&) const = default;
};

/// One parsed HTTP request head. Every text is valid UTF-8.
struct HttpHead {
  std::string method;   // up to the first space, unchanged
  std::string target;   // between the first and the second space
  std::string version;  // everything after the second space, spaces included
  std::vector<std::pair<std::string, std::string>> headers;  // (name as sent, trimmed value)
  std::string rest;     // the bytes after the blank line that ends the head

  /// The head at the front of `bytes`, ending at the first CR LF CR LF; nothing when there is no
  /// such end, the head is not valid UTF-8 or its request line has fewer than two spaces.
  static std::optional<HttpHead> parse(std::string_view bytes);

  /// The value of the first header whose name equals `name` with ASCII letters compared without
  /// regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  /// The destination of a CONNECT or of an "http://" absolute-URI request; nothing for every
  /// other request. An absolute-URI request is rewritten into origin form: the target's
  /// authority (without user information) as the first header, Host, in place of any Host the
  /// client sent; the hop-by-hop headers left out (see `proxy::HopByHop`); "Connection: close"
  /// last; then `rest`.
  [[nodiscard]] std::optional<Destination> destination() const;

  bool operator==(const HttpHead&) const = default;
};

/// A port text: an optional "+" and one or more ASCII digits with a value up to 65535. Values
/// with any number of digits are compared without wrapping.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

/// Host and port of "host", "host:port", "[v6]" or "[v6]:port"; `default_port` where the port is
/// missing or invalid. Nothing for an unclosed bracket or a plain text with two or more colons.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text,
                                                                                   std::uint16_t default_port);

/// (name, value) of one header line: the name exactly as sent before the first ":", the value
/// after it without surrounding Unicode white space. Nothing without a ":".
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

}  // namespace lanternquill::proxy
