// The interfaces a proxy connection goes out through: their index, and binding a socket to one.
#include "platform/platform.hpp"
#include "platform/standin/interface_binding.hpp"

#include <net/if.h>

#include <string>

namespace lanternquill::platform {

std::uint32_t interface_index(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return 0;
  }
  const std::string terminated(name);
  return if_nametoindex(terminated.c_str());
}

Result<void> bind_to_interface(int fd, std::string_view name, std::uint32_t index, bool ipv6) {
  if (index == 0) {
    return Error::text("the interface is gone");
  }
  return standin::bind_socket_to_interface(fd, name, index, ipv6);
}

}  // namespace lanternquill::platform
