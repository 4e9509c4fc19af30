// The platform module: phone links, phone names, routing and its repair, name resolution through
// one interface and binding a socket to one interface. The decisions live here, free of the
// operating system; the parts that meet the system are in macos/ and standin/.
//
// This header holds what the application uses: the system's answers, read afresh on every
// call; the application also runs its helper programs through `standin::CommandRunner`
// (platform/standin/command_runner.hpp). The same functions over fixture roots and injected
// facilities, for tests, are in the module's own headers (detail/, standin/, usbmux/, plist/).
#pragma once

#include "os/error.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::platform {

/// The phone links attached now (USB phones and the development links of LANTERNQUILL_DEV_LINK),
/// sorted by udid. Blocking: call it on the blocking pool. Safe from several threads at once.
std::vector<Link> links();

/// The network-service order and the primary interface, with development links marked as
/// phones; nothing when the preferences cannot be read. Blocking, thread-safe.
std::optional<Routing> routing();

/// The display name of the phone `udid`, asked through usbmuxd ("Dev link (…)" for a
/// development link); nothing on any failure. Blocking, thread-safe.
std::optional<std::string> phone_name(std::string_view udid);

/// Repairs the routing: the text for the user of what was done, or why it stopped. Blocking, and
/// may wait for the administrator dialog: call it on the blocking pool.
Result<std::string> fix_routing();

/// The system's index of the interface `name`; 0 when there is none or the name holds a NUL.
[[nodiscard]] std::uint32_t interface_index(std::string_view name);

/// Whether the interface `name` is a loopback one (IFF_LOOPBACK); false when there is none.
[[nodiscard]] bool is_loopback_interface(std::string_view name);

/// Binds the socket `fd` of the given family to the interface (`name`, `index`), so that every
/// packet it sends, the handshake included, leaves through it whatever the routing table says.
/// Index 0 gives "the interface is gone"; a failing option call gives the system's error.
Result<void> bind_to_interface(int fd, std::string_view name, std::uint32_t index, bool ipv6);

/// The IPv4 addresses of `host` (never an empty list), asked through the interface `index` only
/// (of `server` when the link names its resolver), within 8 seconds. The lookup waits on the
/// runtime's event loop, holding no thread, so lookups that never hear back delay no other.
/// Cancellable: the query ends at once, its sockets closed.
boost::asio::awaitable<Result<std::vector<Ipv4Address>>> resolve(std::string host, std::uint32_t index,
                                                                 std::optional<Ipv4Address> server);

}  // namespace lanternquill::platform
