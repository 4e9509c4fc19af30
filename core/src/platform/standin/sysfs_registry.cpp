#include "platform/standin/sysfs_registry.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

namespace lanternquill::platform::standin {
namespace fs = std::filesystem;
namespace {

// A sysfs attribute without its trailing line break, as UTF-8 text (bytes that are not become
// U+FFFD, as everywhere else the text goes); absent when it cannot be read.
std::optional<std::string> attribute(const fs::path& file) {
  auto text = os::read_file(file);
  if (!text) {
    return std::nullopt;
  }
  while (!text->empty() && text->back() == '\n') {
    text->pop_back();
  }
  return utf8::lossy(*text);
}

template <class Number>
std::optional<Number> number(const std::optional<std::string>& text, int base) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, base);
  if (error != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

struct UsbDevice {
  std::optional<std::string> product;
  std::optional<std::string> serial;
};

// The USB device nearest above `path` (itself included), on the real device path behind any
// links, and not above `root`. USB devices, unlike their interfaces, carry an idVendor file.
std::optional<UsbDevice> usb_device_above(const fs::path& path, const fs::path& root) {
  std::error_code error;
  fs::path at = fs::canonical(path, error);
  if (error) {
    return std::nullopt;
  }
  const fs::path top = fs::canonical(root, error);
  if (error) {
    return std::nullopt;
  }
  while (at != top && at.has_relative_path()) {
    if (present(at / "idVendor")) {
      return UsbDevice{attribute(at / "product"), attribute(at / "serial")};
    }
    at = at.parent_path();
  }
  return std::nullopt;
}

// The names of the entries of `directory`, sorted; empty when it cannot be read.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Compares names with runs of digits read as numbers, so 1-2:1.10 comes after 1-2:1.9.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i_end = i;
      std::size_t j_end = j;
      while (i_end < a.size() && digit(a[i_end])) ++i_end;
      while (j_end < b.size() && digit(b[j_end])) ++j_end;
      // Without leading zeros, a longer run is a larger number.
      std::string_view x(a.data() + i, i_end - i);
      std::string_view y(b.data() + j, j_end - j);
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = i_end;
      j = j_end;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

}  // namespace

std::vector<RegistryNetworkInterface> network_interfaces(const fs::path& sysfs) {
  struct Found {
    std::uint64_t index;
    RegistryNetworkInterface entry;
  };
  std::vector<Found> found;
  const fs::path net = sysfs / "class" / "net";
  for (const std::string& name : entries(net)) {
    const auto index = number<std::uint64_t>(attribute(net / name / "ifindex"), 10);
    RegistryNetworkInterface entry{utf8::lossy(name), std::nullopt, std::nullopt};
    if (auto device = usb_device_above(net / name, sysfs)) {
      entry.usb_product_name = std::move(device->product);
      entry.usb_serial_number = std::move(device->serial);
    }
    // An interface without a readable index still counts; it goes last.
    found.push_back({index.value_or(std::numeric_limits<std::uint64_t>::max()), std::move(entry)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.index < b.index; });
  std::vector<RegistryNetworkInterface> result;
  result.reserve(found.size());
  for (auto& f : found) result.push_back(std::move(f.entry));
  return result;
}

std::vector<RegistryUsbInterface> usb_interfaces(const fs::path& sysfs) {
  const fs::path devices = sysfs / "bus" / "usb" / "devices";
  std::vector<std::string> names = entries(devices);
  // Devices are named like 1-1.2, their interfaces like 1-1.2:1.0.
  std::erase_if(names, [](const std::string& name) { return name.find(':') == std::string::npos; });
  std::sort(names.begin(), names.end(), natural_less);
  std::vector<RegistryUsbInterface> result;
  for (const std::string& name : names) {
    const fs::path interface = devices / name;
    RegistryUsbInterface entry;
    if (auto device = usb_device_above(interface, sysfs)) {
      entry.usb_product_name = std::move(device->product);
      entry.usb_serial_number = std::move(device->serial);
    }
    entry.interface_class = number<std::int64_t>(attribute(interface / "bInterfaceClass"), 16);
    entry.interface_subclass =
        number<std::int64_t>(attribute(interface / "bInterfaceSubClass"), 16);
    const auto attached = entries(interface / "net");
    if (!attached.empty()) {
      entry.bsd_name = utf8::lossy(attached.front());
    }
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace lanternquill::platform::standin
