// The stand-in for the DNS service-discovery address lookup: the same calls and callback rules
// (a query with a socket to wait on, a call that runs the reply callback for the replies that
// are waiting, with the add and more-coming flags, and an end call after which no callback
// runs), built on c-ares. Every socket of a query is bound to its interface before it sends, the
// hosts file is never read, and only DNS is asked.
#pragma once

#include "state/model.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

struct sockaddr;

namespace lanternquill::platform::standin {

using DnsServiceFlags = std::uint32_t;
using DnsServiceError = std::int32_t;

inline constexpr DnsServiceFlags dns_flag_more_coming = 0x1;
inline constexpr DnsServiceFlags dns_flag_add = 0x2;
inline constexpr DnsServiceFlags dns_flag_timeout = 0x10000;  // the service may end the query by itself
inline constexpr std::uint32_t dns_protocol_ipv4 = 1;

/// The error codes the stand-in reports, numbered as the facility numbers them.
namespace dns_error {
inline constexpr DnsServiceError unknown = -65537;
inline constexpr DnsServiceError no_such_name = -65538;  // the name does not exist
inline constexpr DnsServiceError no_memory = -65539;
inline constexpr DnsServiceError bad_param = -65540;
inline constexpr DnsServiceError no_such_record = -65554;  // the name has no address of the family asked
inline constexpr DnsServiceError timeout = -65568;
}  // namespace dns_error

struct DnsServiceQuery;
using DnsServiceRef = DnsServiceQuery*;

/// The reply callback: one call per address added or removed, or one with an error code.
using DnsServiceGetAddrInfoReply = void (*)(DnsServiceRef ref, DnsServiceFlags flags, std::uint32_t interface_index,
                                            DnsServiceError error, const char* hostname, const sockaddr* address,
                                            std::uint32_t ttl, void* context);

/// Which name servers a query asks. Where the facility knows each interface's own servers, the
/// stand-in asks: `server` when given (the link's resolver), else the interface's gateway in the
/// routing table, else the system's name servers.
struct DnsServers {
  std::optional<Ipv4Address> server;
  std::uint16_t port = 53;  // for `server` and the gateway
  std::filesystem::path route_table = "/proc/net/route";
};

/// Starts the lookup of the IPv4 addresses of `hostname` through the interface `interface_index`
/// (which must name an interface: queries are never unscoped). Only `dns_protocol_ipv4` is
/// served. No callback runs before `dns_service_process_result`. 0 and a query in `ref`, or an
/// error code.
DnsServiceError dns_service_get_addr_info(DnsServiceRef* ref, DnsServiceFlags flags, std::uint32_t interface_index,
                                          std::uint32_t protocol, const char* hostname,
                                          DnsServiceGetAddrInfoReply callback, void* context,
                                          const DnsServers& servers = {});

/// A descriptor that becomes readable when the query has work to do: replies to hand over, or a
/// retransmission that is due.
int dns_service_ref_sock_fd(DnsServiceRef ref);

/// Does the waiting work without blocking and runs the callback for every reply that is ready.
DnsServiceError dns_service_process_result(DnsServiceRef ref);

/// Ends the query and frees it; no callback runs afterwards.
void dns_service_ref_deallocate(DnsServiceRef ref);

}  // namespace lanternquill::platform::standin
