// Binding a socket to one network interface, so that every packet it sends, the handshake of a
// connection included, leaves through that interface whatever the routing table says.
#pragma once

#include "os/error.hpp"

#include <cstdint>
#include <string_view>

namespace lanternquill::platform::standin {

/// Binds `fd` to the interface with `index` (SO_BINDTOIFINDEX), falling back to its `name`
/// (SO_BINDTODEVICE) where the kernel lacks the first option; one option serves both families
/// (`ipv6`), where the facility it stands in for has one per family. The error is the system's.
Result<void> bind_socket_to_interface(int fd, std::string_view name, std::uint32_t index, bool ipv6 = false);

}  // namespace lanternquill::platform::standin
