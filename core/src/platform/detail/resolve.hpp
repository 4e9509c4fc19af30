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

/// The blocking lookup that `resolve` runs on the blocking pool.
[[nodiscard]] Result<std::vector<Ipv4Address>> resolve_job(const std::string& host, std::uint32_t index,
                                                           const ResolveOptions& options = {});

/// The IPv4 addresses of `host` (never an empty list), asked through the interface `index` on
/// the runtime's blocking pool; an error with the lookup's text, or with the runtime's when the
/// job could not complete. Cancellable: the wait ends at once.
boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 ResolveOptions options = {});

}  // namespace lanternquill::platform
