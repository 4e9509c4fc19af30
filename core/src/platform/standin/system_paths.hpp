// Where the stand-ins for the operating system's facilities find them. Production code uses the
// defaults; tests hand in their own record pointing at fixtures.
#pragma once

#include <filesystem>

namespace lanternquill::platform {

struct SystemPaths {
  std::filesystem::path sysfs = "/sys";                         // device registry stand-in
  std::filesystem::path usbmuxd_socket = "/var/run/usbmuxd";    // the USB multiplexing daemon
};

}  // namespace lanternquill::platform
