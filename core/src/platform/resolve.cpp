/*
 * Forwards name resolution to the macOS resolver. The second overload builds default
 * ResolveOptions with only the given server set, then takes the same path, so host and index pass
 * through unchanged.
 */
#include "platform/detail/resolve.hpp"

#include "platform/macos/resolve.hpp"
#include "platform/platform.hpp"

#include <utility>

namespace lanternquill::platform {

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 ResolveOptions options) {
  return macos::resolve(std::move(host), index, std::move(options));
}

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 std::optional<Ipv4Address> server) {
  ResolveOptions options;
  options.servers.server = server;
  return resolve(std::move(host), index, std::move(options));
}

}  // namespace lanternquill::platform
