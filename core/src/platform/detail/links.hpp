// Phone link discovery: which phones are attached by USB now, which network interface carries
// each one's hotspot link, its IPv4 address and, when the link cannot carry traffic, why not;
// plus the development links named in LANTERNQUILL_DEV_LINK.
//
// Three readers deliver plain lists (phone network interfaces, the phones' USB functions, the
// interface addresses); joining them into links is a pure function of those lists. Every call
// reads afresh and keeps no state, so concurrent calls are safe. The readers block: call them on
// the blocking pool.
#pragma once

#include "platform/standin/system_paths.hpp"
#include "state/model.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternquill::platform {

/// A network interface that belongs to a phone: its BSD name and the phone's USB serial number.
struct PhoneInterface {
  std::string bsd_name;
  std::string serial;

  bool operator==(const PhoneInterface&) const = default;
};

/// One USB function that a phone exposes.
struct UsbFunction {
  /// The network function, with the interface attached to it (absent when none is attached).
  struct Network {
    std::optional<std::string> bsd_name;
    bool operator==(const Network&) const = default;
  };
  /// The screen-capture mode, which has no network function.
  struct ScreenCapture {
    bool operator==(const ScreenCapture&) const = default;
  };

  std::variant<Network, ScreenCapture> value;

  bool operator==(const UsbFunction&) const = default;
};

/// A USB function together with the serial number of the phone exposing it.
struct PhoneFunction {
  std::string serial;
  UsbFunction function;

  bool operator==(const PhoneFunction&) const = default;
};

/// Interface name to its first IPv4 address, in dotted decimal.
using AddressMap = std::map<std::string, std::string>;

/// One entry of the operating system's interface address list.
struct InterfaceAddress {
  std::string name;                                   // raw bytes, as the system gives them
  std::optional<std::array<std::uint8_t, 4>> ipv4;    // absent for other families or no address
};

/// The name of the environment variable listing the development links.
inline constexpr const char* dev_link_variable = "LANTERNQUILL_DEV_LINK";

/// The udid of a USB serial number: a 24-byte ASCII serial becomes its first 8 characters, "-",
/// and its last 16; any other serial is the udid unchanged.
std::string udid_from_serial(std::string_view serial);

/// The first IPv4 address of each interface in `list`, in list order; names that are not valid
/// UTF-8 have the bad bytes replaced by U+FFFD. Link-local addresses are kept.
AddressMap ipv4_addresses(std::span<const InterfaceAddress> list);
/// The same, of the system's interface address list; empty when it cannot be read.
AddressMap ipv4_addresses();

/// The development link names of a LANTERNQUILL_DEV_LINK value: split at ",", empty pieces
/// dropped, nothing trimmed, written order, duplicates kept. Absent or not valid UTF-8: none.
std::vector<std::string> dev_links(std::optional<std::string_view> value);
/// The same, of the process environment.
std::vector<std::string> dev_links();

/// The phone network interfaces of the registry under `paths`, in registry order.
std::vector<PhoneInterface> phone_interfaces(const SystemPaths& paths);
std::vector<PhoneInterface> phone_interfaces();

/// The USB functions of the phones in the registry under `paths`, in registry order.
std::vector<PhoneFunction> usb_functions(const SystemPaths& paths);
std::vector<PhoneFunction> usb_functions();

/// Joins the three lists into one link per phone, in ascending udid order: a usable address
/// (not 169.254.x.x) makes a link usable, the first usable interface of a phone wins, a usable
/// link is never blocked, otherwise the phone's last USB function decides why it is blocked.
std::vector<Link> usb_phones(const AddressMap& addresses, std::span<const PhoneInterface> interfaces,
                             std::span<const PhoneFunction> functions);
/// The same, read from the registry under `paths`.
std::vector<Link> usb_phones(const SystemPaths& paths, const AddressMap& addresses);
/// The same, read from the system.
std::vector<Link> usb_phones();

/// The USB phones' links followed by one link "dev-" + name for each development link name
/// that has an IPv4 address, sorted by udid (stable). A name written twice gives one link.
std::vector<Link> links(std::vector<Link> usb_phones, std::span<const std::string> dev_links,
                        const AddressMap& addresses);
/// The same, read from the registry under `paths` with the given LANTERNQUILL_DEV_LINK value.
/// (Read from the system and the process environment: `platform::links` in platform.hpp.)
std::vector<Link> links(const SystemPaths& paths, std::optional<std::string_view> dev_link_value,
                        const AddressMap& addresses);

}  // namespace lanternquill::platform
