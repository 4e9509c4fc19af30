#include "platform/macos/resolve.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

namespace lanternquill::platform::macos {

void on_address(standin::DnsServiceRef, standin::DnsServiceFlags flags, std::uint32_t, standin::DnsServiceError error,
                const char*, const sockaddr* address, std::uint32_t, void* context) {
  auto& lookup = *static_cast<LookupContext*>(context);
  if (error != 0) {
    lookup.error = error;
    lookup.done = true;
    return;
  }
  if ((flags & standin::dns_flag_add) != 0 && address != nullptr && address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    Ipv4Address found;
    std::memcpy(found.octets.data(), &v4.sin_addr, 4);
    lookup.addresses.push_back(found);
  }
  // The lookup ends with the first batch, whether it added addresses or not.
  if ((flags & standin::dns_flag_more_coming) == 0) {
    lookup.done = true;
  }
}

Result<std::vector<Ipv4Address>> resolve(const std::string& host, std::uint32_t index, const ResolveOptions& options) {
  if (host.find('\0') != std::string::npos) {
    return Error::text("bad host name");
  }
  LookupContext lookup;
  standin::DnsServiceRef ref = nullptr;
  const standin::DnsServiceError started =
      standin::dns_service_get_addr_info(&ref, standin::dns_flag_timeout, index, standin::dns_protocol_ipv4,
                                         host.c_str(), on_address, &lookup, options.servers);
  if (started != 0 || ref == nullptr) {
    return Error::text("the DNS lookup did not start (" + std::to_string(started) + ")");
  }

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  pollfd wait{};
  wait.fd = standin::dns_service_ref_sock_fd(ref);
  wait.events = POLLIN;
  while (!lookup.done) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto millis = left.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(left).count() : 0;
    if (millis < 1) {
      break;
    }
    if (poll(&wait, 1, static_cast<int>(millis)) <= 0) {
      break;
    }
    if (standin::dns_service_process_result(ref) != 0) {
      break;
    }
  }
  standin::dns_service_ref_deallocate(ref);

  if (!lookup.addresses.empty()) {
    return std::move(lookup.addresses);
  }
  std::string text = "no IPv4 address";
  if (lookup.error != 0) {
    text += " (DNS error " + std::to_string(lookup.error) + ")";
  }
  return Error::text(std::move(text));
}

}  // namespace lanternquill::platform::macos
