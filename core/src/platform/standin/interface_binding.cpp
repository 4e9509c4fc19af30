/*
 * Tries binding by index first and falls back to binding by name only when the kernel rejects that
 * option as unknown; any other failure is returned as the system error.
 */
#include "platform/standin/interface_binding.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace lanternquill::platform::standin {

Result<void> bind_socket_to_interface(int fd, std::string_view name, std::uint32_t index, bool /*ipv6*/) {
  const int value = static_cast<int>(index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) {
    return {};
  }
  if (errno != ENOPROTOOPT) {
    return Error::os();
  }
  // Kernels before 5.0 know only the name form.
  const std::string device(name);
  // SO_BINDTODEVICE takes a null-terminated name shorter than IFNAMSIZ, so an empty or too-long
  // name fails with ENODEV before the call.
  if (device.empty() || device.size() >= IFNAMSIZ) {
    return Error::os(ENODEV);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1)) != 0) {
    return Error::os();
  }
  return {};
}

}  // namespace lanternquill::platform::standin
