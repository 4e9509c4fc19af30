// Where the relay is and whom its certificate must come from: one value handed to the tunnel,
// read once at start-up. The relay's HTTPS API and its WebSocket endpoint share the host.
#pragma once

#include "os/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lanternquill::tunnel {

inline constexpr std::string_view default_relay_host = "relay.lanternquill.net";
inline constexpr std::uint16_t default_relay_port = 443;

/// The certificate authorities built into the program (the system's CA bundle at build time),
/// one PEM text each. The system's trust store is never read at run time.
std::span<const std::string_view> builtin_trust_anchors();

/// The relay's address and trust anchors.
struct RelaySettings {
  std::string host = std::string(default_relay_host);  // a DNS name or an IP address literal
  std::uint16_t port = default_relay_port;
  /// The certificates (PEM) that may vouch for the relay's certificate; nothing else is trusted.
  std::string trust_anchors;

  /// How the relay is named in addresses and in every text: the host, followed by ":{port}"
  /// when the port is not 443 (an IPv6 address in brackets then).
  [[nodiscard]] std::string authority() const;
  /// True when the host is an IPv4 or IPv6 address literal rather than a name.
  [[nodiscard]] bool host_is_address() const;
};

/// The default relay with the built-in trust anchors.
RelaySettings default_relay_settings();

/// The settings after the two overrides: `relay` ("host" or "host:port", "[v6]:port" for an
/// IPv6 address) and `relay_ca` (a PEM file whose certificates are trusted instead of the
/// built-in ones). A null or empty override keeps the default. Fails with a text naming the
/// variable when a value is unusable.
Result<RelaySettings> relay_settings(const char* relay, const char* relay_ca);

/// `relay_settings` of the environment's LANTERNQUILL_RELAY and LANTERNQUILL_RELAY_CA.
Result<RelaySettings> relay_settings_from_environment();

/// A DNS name as a relay may assign one: labels of ASCII letters (either case), digits and
/// hyphens, 1 to 63 bytes each, joined by dots, 253 bytes at most.
bool is_dns_name(std::string_view name);

}  // namespace lanternquill::tunnel
