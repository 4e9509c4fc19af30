// Test support: the system facilities a dial is handed, as the tests hand them in: interfaces
// by their system index and flags, sockets bound with SO_BINDTOIFINDEX, names from the test's resolver
// (none by default). The application hands in the platform's own instead.
#pragma once

#include "proxy/dial.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace lanternquill::testing {

inline boost::asio::awaitable<Result<std::vector<Ipv4Address>>> no_names(std::string host, std::uint32_t,
                                                                         std::optional<Ipv4Address>) {
  co_return Error::text("this test resolves no name, not even " + host);
}

inline proxy::DialOptions loopback_dial(proxy::Resolver resolve = no_names) {
  proxy::DialOptions options;
  options.resolve = std::move(resolve);
  options.interface_index = [](std::string_view name) -> std::uint32_t {
    const std::string terminated(name);
    return if_nametoindex(terminated.c_str());
  };
  options.bind = [](int fd, std::string_view, std::uint32_t index, bool) -> Result<void> {
    const int value = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
      return Error::os();
    }
    return {};
  };
  options.is_loopback = [](std::string_view name) {
    ifreq request{};
    if (name.size() >= sizeof request.ifr_name) {
      return false;
    }
    name.copy(request.ifr_name, name.size());
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool flags = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    ::close(probe);
    return flags && (request.ifr_flags & IFF_LOOPBACK) != 0;
  };
  return options;
}

}  // namespace lanternquill::testing
