// IP addresses as the proxy sees them: literal parsing, the RFC 5952 text form, and the filter
// that keeps relayed connections away from private and local destinations.
#pragma once

#include "state/model.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::proxy {

/// An IPv4 or IPv6 address. IPv4 addresses use the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress from(const Ipv4Address& address) noexcept;
  static IpAddress v6_from(const std::array<std::uint8_t, 16>& bytes) noexcept;

  /// The whole text as an address literal: four decimal numbers 0-255 without leading zeros, or
  /// an IPv6 address in any standard form without brackets and without a zone.
  static std::optional<IpAddress> parse(std::string_view text);

  /// Dotted decimal, or the RFC 5952 form (lower case, longest zero run of two or more groups
  /// compressed, the first of equal runs; IPv4-mapped addresses end in dotted decimal).
  [[nodiscard]] std::string to_string() const;

  bool operator==(const IpAddress&) const = default;
};

/// An address prefix: `length` leading bits of `address`.
struct IpPrefix {
  IpAddress address;
  unsigned length = 0;

  [[nodiscard]] bool contains(const IpAddress& candidate) const noexcept;
  bool operator==(const IpPrefix&) const = default;
};

/// What the private-destination filter knows of this machine beyond the fixed ranges: every
/// address assigned to a local interface, and the on-link prefixes of the phone's interface.
struct LocalNetworks {
  std::vector<IpAddress> addresses;
  std::vector<IpPrefix> on_link;

  /// Read from the system's interface list now; `interface` names the phone's interface.
  static LocalNetworks current(std::string_view interface);
};

/// The fixed private and local ranges: "this" network, private, shared, loopback, link-local,
/// multicast and reserved IPv4; unspecified, loopback, IPv4-mapped, unique-local, site-local,
/// link-local and multicast IPv6; the NAT64 local-use prefix 64:ff9b:1::/48 and well-known NAT64
/// addresses (64:ff9b::/96) whose embedded IPv4 address is private.
[[nodiscard]] bool is_private(const IpAddress& address) noexcept;

/// The filter of relayed connections: a fixed private range, a local address, or on the phone's
/// own link.
[[nodiscard]] bool is_refused(const IpAddress& address, const LocalNetworks& local) noexcept;

}  // namespace lanternquill::proxy
