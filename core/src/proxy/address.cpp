/*
 * Parses and prints IP addresses, tests prefix membership, and decides which destinations the
 * proxy refuses. An IpAddress keeps IPv4 in its first four bytes with v6 false, so every routine
 * checks v6 before it reads bytes. LocalNetworks::current takes a snapshot of the system's
 * interface list: the local addresses, plus the on-link prefixes of one named interface.
 * is_refused combines that snapshot with the fixed ranges of is_private, so interface changes show
 * only in a fresh snapshot.
 */
#include "proxy/detail/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace lanternquill::proxy {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address. The last four hold the IPv4 address,
// which to_string prints dotted and which is_private refuses outright.
constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// The well-known NAT64 prefix 64:ff9b::/96. is_private judges such an address by the IPv4 address
// in its last four bytes.
constexpr std::array<std::uint8_t, 12> nat64_prefix = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};

bool starts_with(const std::array<std::uint8_t, 16>& bytes, const std::array<std::uint8_t, 12>& prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_private_v4(std::uint8_t a, std::uint8_t b) noexcept {
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a >= 224;
}

void append_dotted(std::string& out, const std::uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) {
      out.push_back('.');
    }
    out += std::to_string(octets[i]);
  }
}

// The sockaddr is copied into a local struct of its family rather than cast. Any family other than
// IPv4 and IPv6 gives nothing, so the caller skips non-IP interface entries.
std::optional<IpAddress> from_sockaddr(const sockaddr* address) {
  if (address == nullptr) {
    return std::nullopt;
  }
  IpAddress result;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(result.bytes.data(), &v4.sin_addr, 4);
    return result;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    result.v6 = true;
    std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
    return result;
  }
  return std::nullopt;
}

unsigned prefix_length(const IpAddress& mask) {
  unsigned bits = 0;
  const std::size_t size = mask.v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    bits += static_cast<unsigned>(std::popcount(mask.bytes[i]));
  }
  return bits;
}

}  // namespace

IpAddress IpAddress::from(const Ipv4Address& address) noexcept {
  IpAddress result;
  std::copy(address.octets.begin(), address.octets.end(), result.bytes.begin());
  return result;
}

IpAddress IpAddress::v6_from(const std::array<std::uint8_t, 16>& bytes) noexcept { return IpAddress{true, bytes}; }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = Ipv4Address::parse(text)) {
    return from(*v4);
  }
  // inet_pton takes no zone suffix; it needs a NUL-terminated text, so one inside is refused first.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);
  IpAddress result;
  result.v6 = true;
  if (inet_pton(AF_INET6, terminated.c_str(), result.bytes.data()) != 1) {
    return std::nullopt;
  }
  return result;
}

std::string IpAddress::to_string() const {
  std::string out;
  if (!v6) {
    append_dotted(out, bytes.data());
    return out;
  }
  if (starts_with(bytes, mapped_prefix)) {
    out = "::ffff:";
    append_dotted(out, bytes.data() + 12);
    return out;
  }
  // Eight 16-bit groups, each built big-endian from a byte pair: bytes 0x20, 0x01 give group
  // 0x2001.
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8U) | bytes[2 * i + 1];
  }
  // RFC 5952 section 4.2: the longest run of two or more zero groups, the first of equal runs.
  std::size_t best_start = 8;
  // Starting at 1 means a lone zero group never wins, and the strict > below keeps the earliest of
  // equal runs. For groups 2001:db8:0:0:1:0:0:1, the run at group 2 wins over the run at group 5.
  // A best_start of 8 means no run, and the print loop never reaches it.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    // The chosen run prints as "::" and is skipped; the loop's ++i then lands just after it.
    // Because out ends in ':', the next group adds no separator, so the example above prints
    // 2001:db8::1:0:0:1.
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out.push_back(':');
    }
    bool started = false;
    // Hex digits are printed from the top with leading zeros dropped. Shift 0 always prints, so a
    // zero group outside the run shows as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> static_cast<unsigned>(shift)) & 0xFU;
      if (digit != 0 || started || shift == 0) {
        out.push_back(digits[digit]);
        started = true;
      }
    }
  }
  return out;
}

// Addresses of different families never match, even an IPv4-mapped form. The length is clamped to
// the family's width. For example, /20 compares two whole bytes, then the top four bits of the
// third byte under mask 0xF0.
bool IpPrefix::contains(const IpAddress& candidate) const noexcept {
  if (candidate.v6 != address.v6) {
    return false;
  }
  const unsigned bits = std::min(length, address.v6 ? 128U : 32U);
  const unsigned whole = bits / 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, candidate.bytes.begin())) {
    return false;
  }
  const unsigned partial = bits % 8;
  if (partial == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xFFU << (8U - partial));
  return (address.bytes[whole] & mask) == (candidate.bytes[whole] & mask);
}

// If getifaddrs fails, both lists stay empty and only the fixed ranges filter. Every interface's
// addresses are recorded. Only the named interface adds prefixes, and only where its netmask has
// the same family as its address.
LocalNetworks LocalNetworks::current(std::string_view interface) {
  LocalNetworks local;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return local;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto address = from_sockaddr(entry->ifa_addr);
    if (!address) {
      continue;
    }
    local.addresses.push_back(*address);
    if (entry->ifa_name != nullptr && interface == entry->ifa_name) {
      if (auto mask = from_sockaddr(entry->ifa_netmask); mask && mask->v6 == address->v6) {
        local.on_link.push_back(IpPrefix{*address, prefix_length(*mask)});
      }
    }
  }
  // The list is freed only after every entry has been copied out as a value.
  freeifaddrs(list);
  return local;
}

bool is_private(const IpAddress& address) noexcept {
  const auto& b = address.bytes;
  if (!address.v6) {
    return is_private_v4(b[0], b[1]);
  }
  // All bytes zero except the last, which is 0 or 1.
  if (std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] <= 1) {
    return true;  // :: and ::1
  }
  // Every IPv4-mapped address is refused, whatever IPv4 address it carries.
  if (starts_with(b, mapped_prefix)) {
    return true;
  }
  if (starts_with(b, nat64_prefix)) {
    return is_private_v4(b[12], b[13]);
  }
  // Bytes 0 to 5 matching 64:ff9b:1 select the local-use /48 prefix.
  const bool nat64_local_use = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01;
  return nat64_local_use || (b[0] & 0xFEU) == 0xFC   // fc00::/7 unique local
         || (b[0] == 0xFE && (b[1] & 0x80U) == 0x80)  // fe80::/10 link-local and fec0::/10 site-local
         || b[0] == 0xFF;                             // ff00::/8 multicast
}

// The cheapest test runs first: the fixed ranges, then an exact match against any local address,
// then the on-link prefixes of the phone's interface.
bool is_refused(const IpAddress& address, const LocalNetworks& local) noexcept {
  if (is_private(address)) {
    return true;
  }
  if (std::find(local.addresses.begin(), local.addresses.end(), address) != local.addresses.end()) {
    return true;
  }
  return std::any_of(local.on_link.begin(), local.on_link.end(),
                     [&](const IpPrefix& prefix) { return prefix.contains(address); });
}

}  // namespace lanternquill::proxy
