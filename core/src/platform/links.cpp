/*
 * Finds the phone links and the development links. Three readers give plain lists: the phone
 * network interfaces and the phones' USB functions from the sysfs registry under `paths`, kept
 * only when the USB product name starts with "iPhone" or "iPad", and the IPv4 address list from
 * `getifaddrs`. `usb_phones` joins them into a map keyed by udid, so its output comes in ascending
 * udid order. `links` then adds one "dev-" entry for each `LANTERNQUILL_DEV_LINK` name that has an
 * address. No state is kept between calls; the overloads without arguments use a default
 * `SystemPaths`, the live address list and the process environment.
 */
#include "platform/detail/links.hpp"
#include "platform/platform.hpp"

#include "platform/standin/sysfs_registry.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lanternquill::platform {
namespace {

// This is a prefix match, so any product name beginning "iPad" or "iPhone" counts.
bool phone_product(const std::string& product) {
  return product.starts_with("iPhone") || product.starts_with("iPad");
}

constexpr std::int64_t vendor_specific_class = 255;
constexpr std::int64_t screen_capture_subclass = 42;
constexpr std::int64_t network_subclass = 253;

// The first pass sets both fields only for an address outside 169.254. The function pass sets only
// the interface, so a link it touches stays unusable.
bool usable(const Link& link) { return link.interface && link.ipv4; }

// Finds or creates the link for this serial's udid; a new link has only its udid set. Serials that
// map to the same udid share one link.
Link& link_of(std::map<std::string, Link>& links, const std::string& serial) {
  std::string udid = udid_from_serial(serial);
  auto found = links.find(udid);
  if (found == links.end()) {
    Link link;
    link.udid = udid;
    found = links.emplace(std::move(udid), std::move(link)).first;
  }
  return found->second;
}

}  // namespace

std::string udid_from_serial(std::string_view serial) {
  const bool ascii = std::all_of(serial.begin(), serial.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // For example, a 24-character ASCII serial becomes its first 8 characters, "-", then its
  // remaining 16. Any other length, or a byte at or above 0x80, returns the serial unchanged.
  if (serial.size() != 24 || !ascii) {
    return std::string(serial);
  }
  return std::string(serial.substr(0, 8)) + "-" + std::string(serial.substr(8));
}

AddressMap ipv4_addresses(std::span<const InterfaceAddress> list) {
  AddressMap addresses;
  for (const InterfaceAddress& entry : list) {
    if (!entry.ipv4) {
      continue;
    }
    const auto& b = *entry.ipv4;
    addresses.try_emplace(utf8::lossy(entry.name),
                          std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                              std::to_string(b[2]) + "." + std::to_string(b[3]));
  }
  return addresses;
}

AddressMap ipv4_addresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return {};
  }
  std::vector<InterfaceAddress> list;
  for (const ifaddrs* at = first; at != nullptr; at = at->ifa_next) {
    // Entries without an IPv4 address are still listed, with no `ipv4`, and are skipped when the
    // map is built.
    InterfaceAddress entry{at->ifa_name == nullptr ? "" : at->ifa_name, std::nullopt};
    if (at->ifa_addr != nullptr && at->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address{};
      // `ifa_addr` is a generic `sockaddr`, so it is copied into a `sockaddr_in`. The address
      // bytes stay in network order, so `b[0]` is the first octet.
      std::memcpy(&address, at->ifa_addr, sizeof address);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
      entry.ipv4 = bytes;
    }
    list.push_back(std::move(entry));
  }
  // The names were already copied into `std::string`, so freeing the list here leaves no dangling
  // pointers.
  freeifaddrs(first);
  return ipv4_addresses(list);
}

std::vector<std::string> dev_links(std::optional<std::string_view> value) {
  std::vector<std::string> names;
  // For example, "en5,,en6," gives {"en5", "en6"}, while " en5" keeps its space.
  if (!value || !utf8::valid(*value)) {
    return names;
  }
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      names.emplace_back(piece);
    }
    // With no comma left, the piece just taken was the tail.
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<std::string> dev_links() {
  const char* value = std::getenv(dev_link_variable);
  return dev_links(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::vector<PhoneInterface> phone_interfaces(const SystemPaths& paths) {
  std::vector<PhoneInterface> found;
  for (auto& entry : standin::network_interfaces(paths.sysfs)) {
    if (!entry.usb_product_name || !entry.usb_serial_number ||
        !phone_product(*entry.usb_product_name)) {
      continue;
    }
    found.push_back({std::move(entry.bsd_name), std::move(*entry.usb_serial_number)});
  }
  return found;
}

std::vector<PhoneInterface> phone_interfaces() { return phone_interfaces(SystemPaths{}); }

std::vector<PhoneFunction> usb_functions(const SystemPaths& paths) {
  std::vector<PhoneFunction> found;
  for (auto& entry : standin::usb_interfaces(paths.sysfs)) {
    // Only interfaces of the vendor-specific class that have a subclass are kept. The two
    // subclasses below become functions and every other subclass is dropped.
    if (!entry.usb_product_name || !entry.usb_serial_number ||
        !phone_product(*entry.usb_product_name) ||
        entry.interface_class != vendor_specific_class || !entry.interface_subclass) {
      continue;
    }
    if (*entry.interface_subclass == screen_capture_subclass) {
      found.push_back({std::move(*entry.usb_serial_number), {UsbFunction::ScreenCapture{}}});
    } else if (*entry.interface_subclass == network_subclass) {
      // The network function keeps `bsd_name` as given, which may be absent.
      found.push_back({std::move(*entry.usb_serial_number),
                       {UsbFunction::Network{std::move(entry.bsd_name)}}});
    }
  }
  return found;
}

std::vector<PhoneFunction> usb_functions() { return usb_functions(SystemPaths{}); }

std::vector<Link> usb_phones(const AddressMap& addresses, std::span<const PhoneInterface> interfaces,
                             std::span<const PhoneFunction> functions) {
  std::map<std::string, Link> by_udid;
  for (const PhoneInterface& phone : interfaces) {
    Link& link = link_of(by_udid, phone.serial);
    const auto address = addresses.find(phone.bsd_name);
    // A self-assigned address carries no traffic; the first usable interface of a phone wins.
    if (address == addresses.end() || address->second.starts_with("169.254.") || usable(link)) {
      continue;
    }
    link.interface = phone.bsd_name;
    link.ipv4 = address->second;
  }
  for (const PhoneFunction& phone : functions) {
    Link& link = link_of(by_udid, phone.serial);
    // A usable link is never given a block reason.
    if (usable(link)) {
      continue;
    }
    // Each function overwrites the reason: the phone's last one in registry order decides.
    if (std::holds_alternative<UsbFunction::ScreenCapture>(phone.function.value)) {
      link.blocked = BlockReason::screenCapture;
    } else if (const auto& name = std::get<UsbFunction::Network>(phone.function.value).bsd_name) {
      link.interface = *name;
      link.blocked = BlockReason::linkDown;
    } else {
      link.blocked = BlockReason::macLocked;
    }
  }
  std::vector<Link> result;
  result.reserve(by_udid.size());
  // The map iterates in key order, which gives the ascending udid order.
  for (auto& [udid, link] : by_udid) {
    result.push_back(std::move(link));
  }
  return result;
}

std::vector<Link> usb_phones(const SystemPaths& paths, const AddressMap& addresses) {
  return usb_phones(addresses, phone_interfaces(paths), usb_functions(paths));
}

std::vector<Link> usb_phones() { return usb_phones(SystemPaths{}, ipv4_addresses()); }

std::vector<Link> links(std::vector<Link> usb_phones, std::span<const std::string> dev_links,
                        const AddressMap& addresses) {
  std::vector<Link> result = std::move(usb_phones);
  for (const std::string& name : dev_links) {
    // A development name with no IPv4 address gets no link.
    const auto address = addresses.find(name);
    if (address == addresses.end()) {
      continue;
    }
    std::string udid = "dev-" + name;
    // A phone has at most one link in a list, even when its name is written twice.
    const bool listed = std::any_of(result.begin(), result.end(),
                                    [&](const Link& link) { return link.udid == udid; });
    if (listed) {
      continue;
    }
    Link link;
    link.udid = std::move(udid);
    link.interface = name;
    link.ipv4 = address->second;
    result.push_back(std::move(link));
  }
  // The sort compares udids as byte strings. Because it is stable, entries with equal udids keep
  // the order they were added in.
  std::stable_sort(result.begin(), result.end(),
                   [](const Link& a, const Link& b) { return a.udid < b.udid; });
  return result;
}

std::vector<Link> links(const SystemPaths& paths, std::optional<std::string_view> dev_link_value,
                        const AddressMap& addresses) {
  return links(usb_phones(paths, addresses), dev_links(dev_link_value), addresses);
}

std::vector<Link> links() {
  const char* value = std::getenv(dev_link_variable);
  // One address snapshot serves both the USB phones and the development links, so both see the
  // same addresses.
  return links(SystemPaths{}, value == nullptr ? std::nullopt : std::optional<std::string_view>(value),
               ipv4_addresses());
}

}  // namespace lanternquill::platform
