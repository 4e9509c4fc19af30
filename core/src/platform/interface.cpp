// The interfaces a proxy connection goes out through: their index and kind, and binding a socket
// to one.
#include "platform/platform.hpp"
#include "platform/standin/interface_binding.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace lanternquill::platform {

// A name with an embedded NUL would be cut short by `c_str()` and could match some other
// interface, so it is refused. Both that case and an unknown name give 0, which is what
// `if_nametoindex` returns on failure.
std::uint32_t interface_index(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return 0;
  }
  const std::string terminated(name);
  return if_nametoindex(terminated.c_str());
}

bool is_loopback_interface(std::string_view name) {
  ifreq request{};
  // The name must leave room for a terminating NUL in `ifr_name`; the value-initialized request
  // supplies that NUL.
  if (name.empty() || name.size() >= sizeof request.ifr_name || name.find('\0') != std::string_view::npos) {
    return false;
  }
  name.copy(request.ifr_name, name.size());
  // If the probe socket or the ioctl fails, the name reads as not loopback.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  const bool flags = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  ::close(probe);
  return flags && (request.ifr_flags & IFF_LOOPBACK) != 0;
}

Result<void> bind_to_interface(int fd, std::string_view name, std::uint32_t index, bool ipv6) {
  // 0 is what `interface_index` gives for an unknown or vanished name.
  if (index == 0) {
    return Error::text("the interface is gone");
  }
  return standin::bind_socket_to_interface(fd, name, index, ipv6);
}

}  // namespace lanternquill::platform
