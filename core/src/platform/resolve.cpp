#include "platform/detail/resolve.hpp"

#include "platform/macos/resolve.hpp"
#include "platform/platform.hpp"
#include "runtime/async.hpp"

#include <utility>

namespace lanternquill::platform {

Result<std::vector<Ipv4Address>> resolve_job(const std::string& host, std::uint32_t index,
                                             const ResolveOptions& options) {
  return macos::resolve(host, index, options);
}

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 ResolveOptions options) {
  auto job = [host = std::move(host), index, options = std::move(options)] { return resolve_job(host, index, options); };
  auto finished = co_await runtime::run_blocking(std::move(job));
  if (!finished) {
    co_return finished.error();
  }
  co_return std::move(*finished);
}

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 std::optional<Ipv4Address> server) {
  ResolveOptions options;
  options.servers.server = server;
  return resolve(std::move(host), index, std::move(options));
}

}  // namespace lanternquill::platform
