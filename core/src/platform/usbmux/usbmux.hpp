// The usbmuxd and lockdownd client: a phone's display name, asked from its lockdownd service
// through the USB multiplexing daemon's Unix socket.
//
// usbmuxd frames: a 16-byte header of four little-endian 32-bit fields (whole length, version 1,
// type 8 = property list, tag 1), then an XML property list. lockdownd frames, on a connection
// that usbmuxd has switched to the phone: a 4-byte big-endian payload length, then the payload.
// Replies may be XML or binary property lists whose top value is a dictionary.
//
// Everything here blocks (each send and receive for at most 2 seconds, a whole name exchange for
// at most 5): call it on the blocking pool. Calls share nothing and may run at the same time.
#pragma once

#include "platform/plist/value.hpp"
#include "platform/standin/system_paths.hpp"
#include "os/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::platform {

/// The display name of the phone `udid`: "Dev link (…)" for a development link (udid "dev-…"),
/// otherwise what its lockdownd answers through the usbmuxd socket at `usbmuxd_socket`. Absent
/// on any failure.
std::optional<std::string> phone_name(std::string_view udid,
                                      const std::filesystem::path& usbmuxd_socket);

}  // namespace lanternquill::platform

namespace lanternquill::platform::usbmux {

/// lockdownd's TCP port 62078 in network byte order, read as a little-endian 16-bit number:
/// the value usbmuxd's Connect message takes.
inline constexpr std::int64_t lockdown_port = 32498;
/// The limit of every single send and receive.
inline constexpr std::chrono::milliseconds socket_limit{2000};
/// The limit of a whole name exchange, both connections included: a phone or usbmuxd that
/// answers slowly (a byte at a time, each within `socket_limit`) is given up on after it.
inline constexpr std::chrono::milliseconds name_time_limit{5000};
/// Replies announcing a larger payload are refused before anything is allocated.
inline constexpr std::size_t max_reply_bytes = std::size_t{16} << 20;

/// The phone's DeviceName: lists usbmuxd's devices, connects to the matching one's lockdownd on
/// a second connection (the first one closed before), and asks, all within `limit`. An error
/// with a message otherwise.
Result<std::string> device_name(std::string_view udid, const std::filesystem::path& usbmuxd_socket,
                                std::chrono::milliseconds limit = name_time_limit);
Result<std::string> device_name(std::string_view udid);

/// One usbmuxd request and its reply on the connected socket `fd`: "ClientVersionString" and
/// "ProgName" first, then `entries` in order.
Result<plist::Dictionary> usbmux_exchange(int fd, const plist::Dictionary& entries);

/// One lockdownd request and its reply on the connected socket `fd`: "Label" first, then
/// `entries` in order.
Result<plist::Dictionary> lockdown_exchange(int fd, const plist::Dictionary& entries);

/// The dictionary of a reply payload (XML or binary): the reader's error when it cannot be read,
/// "not a plist dictionary" when its top value is something else.
Result<plist::Dictionary> plist_dictionary(std::string_view payload);

/// `text` without "-" characters and with ASCII letters in upper case.
std::string normalize_serial(std::string_view text);

}  // namespace lanternquill::platform::usbmux
