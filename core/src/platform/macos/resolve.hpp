// Address lookup through one interface with the DNS service-discovery calls: one query, driven
// by the runtime's event loop waiting on its socket until the first batch of replies is in or the
// time limit passes. A lookup holds no thread while it waits, so however many wait at once (for
// name servers that never answer), every other lookup goes on.
#pragma once

#include "platform/detail/resolve.hpp"
#include "platform/standin/dns_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace lanternquill::platform::macos {

/// What one lookup collects. The callback and the waiting loop run in the lookup's task, one after
/// the other, so it needs no lock.
struct LookupContext {
  std::vector<Ipv4Address> addresses;  // in arrival order, duplicates kept
  std::int32_t error = 0;              // the last error code a reply carried
  bool done = false;
};

/// The IPv4 addresses of `host` through the interface `index`, or "bad host name", "the DNS
/// lookup did not start ({code})" or "no IPv4 address" with " (DNS error {code})" when the
/// service reported one. Cancelling the caller ends the query at its wait (operation_aborted is
/// thrown) and closes its sockets.
boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 ResolveOptions options = {});

/// The reply callback; `context` is the lookup's `LookupContext`.
void on_address(standin::DnsServiceRef ref, standin::DnsServiceFlags flags, std::uint32_t interface_index,
                standin::DnsServiceError error, const char* hostname, const sockaddr* address, std::uint32_t ttl,
                void* context);

}  // namespace lanternquill::platform::macos
