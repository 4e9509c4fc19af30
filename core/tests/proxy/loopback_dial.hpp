// Test support: the system facilities a dial is handed, as the tests hand them in: interfaces
// by their system index, sockets bound with SO_BINDTOIFINDEX, names from the test's resolver
// (none by default). The application hands in the platform's own instead.
#pragma once

#include "proxy/dial.hpp"

#include <net/if.h>
#include <sys/socket.h>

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
  return options;
}

}  // namespace lanternquill::testing
