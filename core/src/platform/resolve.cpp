#include "platform/resolve.hpp"

#include "platform/macos/resolve.hpp"
#include "runtime/async.hpp"

#include <net/if.h>

#include <utility>

namespace lanternquill::platform {

std::uint32_t interface_index(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return 0;
  }
  const std::string terminated(name);
  return if_nametoindex(terminated.c_str());
}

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

}  // namespace lanternquill::platform
