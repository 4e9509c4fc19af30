/*
 * Builds the relay settings from the two overrides, starting from the default host and port and
 * the built-in trust anchors joined into one text. The relay address is applied first, then the CA
 * file, and the first failure is what gets returned. Address parsing splits an optional port off a
 * bracketed IPv6 literal, or off a name or IPv4 text, checks the host, and falls back to port 443.
 * A CA file is accepted only when it parses to at least one certificate; its whole text then
 * replaces the built-in anchors.
 */
#include "tunnel/settings.hpp"

#include "os/os.hpp"
#include "tunnel/detail/openssl.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;

// A CA file larger than this is no trust-anchor list.
constexpr std::size_t max_ca_file = 16 * 1024 * 1024;

bool is_dns_label_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-';
}

// Input with text after the digits is refused, because the parse must stop exactly at the end:
// "8443" gives 8443, while "80x", "0" and "70000" give nothing. A minus sign is not accepted for
// an unsigned target, and an overflowing value comes back as an error.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_address(std::string_view host) {
  boost::system::error_code error;
  asio::ip::make_address(std::string(host), error);
  return !error;
}

// "host", "host:port", "[v6]" or "[v6]:port".
Result<RelaySettings> with_relay(RelaySettings settings, std::string_view value) {
  const auto unusable = [&] {
    return Error::text("LANTERNQUILL_RELAY must be host or host:port, not \"" + std::string(value) + "\"");
  };
  std::string_view host = value;
  std::optional<std::string_view> port;
  // Bracketed form: for "[::1]:8443" the closing bracket is at 4, so the host is "::1" and the
  // port text is "8443".
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) {
      return unusable();
    }
    host = value.substr(1, close - 1);
    const auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return unusable();
      }
      port = rest.substr(1);
    }
    if (host.find(':') == std::string_view::npos || !is_address(host)) {
      return unusable();
    }
  } else {
    // The text is split at its first colon, so an unbracketed "::1" leaves an empty host and is
    // refused. "name:" leaves an empty port text, which parse_port rejects.
    const auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!is_dns_name(host) && !is_address(host)) {
      return unusable();
    }
  }
  if (port) {
    const auto number = parse_port(*port);
    if (!number) {
      return unusable();
    }
    settings.port = *number;
  } else {
    // The port is always overwritten, so a value already held in `settings` never survives.
    settings.port = default_relay_port;
  }
  settings.host = std::string(host);
  return settings;
}

Result<RelaySettings> with_relay_ca(RelaySettings settings, const char* path) {
  auto text = os::read_file(path, {max_ca_file, true});
  if (!text) {
    return Error::text(std::string("cannot read LANTERNQUILL_RELAY_CA ") + path + ": " + text.error().message());
  }
  auto certificates = detail::read_certificates(*text);
  if (!certificates) {
    return Error::text(std::string("LANTERNQUILL_RELAY_CA ") + path + ": " + certificates.error().message());
  }
  if (certificates->empty()) {
    return Error::text(std::string("LANTERNQUILL_RELAY_CA ") + path + " holds no certificate");
  }
  // The original PEM text is stored, not the parsed certificates, and it replaces the built-in
  // anchors instead of adding to them.
  settings.trust_anchors = std::move(*text);
  return settings;
}

// A null pointer and an empty string both count as unset.
bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// `label` counts the bytes since the last dot. A leading dot, two dots in a row, or a trailing dot
// (label 0 at the end) all fail. The 64th byte of a label fails because `++label` only runs for a
// valid byte.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (const char byte : name) {
    if (byte == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
    } else if (is_dns_label_byte(byte) && ++label <= 63) {
      continue;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::string RelaySettings::authority() const {
  // Names and IPv4 literals hold no colon, so any colon marks an IPv6 literal. Host "::1" with
  // port 8443 gives "[::1]:8443", and port 443 gives "[::1]".
  const bool v6 = host.find(':') != std::string::npos;
  if (port == default_relay_port) {
    return v6 ? "[" + host + "]" : host;
  }
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool RelaySettings::host_is_address() const { return is_address(host); }

RelaySettings default_relay_settings() {
  RelaySettings settings;
  std::size_t size = 0;
  // The first pass only adds up the sizes, so the joined text is reserved once before the second
  // pass appends.
  for (const auto anchor : builtin_trust_anchors()) {
    size += anchor.size();
  }
  settings.trust_anchors.reserve(size);
  for (const auto anchor : builtin_trust_anchors()) {
    settings.trust_anchors += anchor;
  }
  return settings;
}

Result<RelaySettings> relay_settings(const char* relay, const char* relay_ca) {
  Result<RelaySettings> settings = default_relay_settings();
  if (set(relay)) {
    settings = with_relay(std::move(*settings), relay);
  }
  // A failed address override skips the CA file, so the address error is the one reported.
  if (settings && set(relay_ca)) {
    settings = with_relay_ca(std::move(*settings), relay_ca);
  }
  return settings;
}

Result<RelaySettings> relay_settings_from_environment() {
  return relay_settings(std::getenv("LANTERNQUILL_RELAY"), std::getenv("LANTERNQUILL_RELAY_CA"));
}

}  // namespace lanternquill::tunnel
