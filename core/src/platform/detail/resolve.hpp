// Name resolution through one network interface: the IPv4 addresses of a host name asked through
// that interface only, within a time limit, with the name servers and the limit given.
#pragma once

#include "platform/standin/dns_service.hpp"
#include "os/error.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::platform {

/// How a lookup is made. The defaults are production's; tests name their own server and limit.
struct ResolveOptions {
  standin::DnsServers servers;
  std::chrono::milliseconds limit = std::chrono::seconds(8);
};

/// The IPv4 addresses of `host` (never an empty list), asked through the interface `index`; an
/// error with the lookup's text. The lookup waits on the runtime's event loop and holds no thread
/// meanwhile. Cancellable: the query ends at once, its sockets closed.
boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 ResolveOptions options = {});

}  // namespace lanternquill::platform
