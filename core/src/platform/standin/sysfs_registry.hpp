// The device registry as sysfs shows it: network interfaces with the USB device above them, and
// the interfaces of USB devices with their class, subclass and network interface. Each entry
// carries the properties the registry would give; deciding what they mean is left to callers.
// Every text is valid UTF-8: bytes that are not (a USB serial, an interface name) become U+FFFD,
// so a phone's udid is the same text live and read back from the decision log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill::platform::standin {

/// One network interface, with the product name and serial number of the nearest USB device
/// above it (absent when there is no USB device above it, or it lacks that property).
struct RegistryNetworkInterface {
  std::string bsd_name;
  std::optional<std::string> usb_product_name;
  std::optional<std::string> usb_serial_number;

  bool operator==(const RegistryNetworkInterface&) const = default;
};

/// One interface of a USB device.
struct RegistryUsbInterface {
  std::optional<std::string> usb_product_name;   // of the USB device it belongs to
  std::optional<std::string> usb_serial_number;  // of the USB device it belongs to
  std::optional<std::int64_t> interface_class;     // bInterfaceClass
  std::optional<std::int64_t> interface_subclass;  // bInterfaceSubClass
  std::optional<std::string> bsd_name;  // the network interface attached to it, if any

  bool operator==(const RegistryUsbInterface&) const = default;
};

/// The network interfaces under `sysfs`/class/net, in ascending interface index. Blocking;
/// anything unreadable is left out or absent, never an error.
std::vector<RegistryNetworkInterface> network_interfaces(const std::filesystem::path& sysfs);

/// The USB interfaces under `sysfs`/bus/usb/devices (entries such as 1-1:1.2), in the order of
/// their names read with numbers as numbers. Blocking; never fails.
std::vector<RegistryUsbInterface> usb_interfaces(const std::filesystem::path& sysfs);

}  // namespace lanternquill::platform::standin
