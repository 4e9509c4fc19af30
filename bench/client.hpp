// The client side of the benchmark: tunnels to a destination on 127.0.0.1, directly or through
// the proxy over HTTP CONNECT or SOCKS5, and the traffic sent through them.
#pragma once

#include "os/error.hpp"
#include "transfer.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternquill::bench {

using Clock = std::chrono::steady_clock;

/// What the proxy answers a CONNECT it established.
inline constexpr std::string_view connect_reply = "HTTP/1.1 200 Connection Established\r\n\r\n";

/// `haproxy` and `relay`: through a plain TCP relay on `proxy_port` that parses nothing and always
/// connects the same destination (HAProxy, the peer the proxy is compared with, or lq-bench-relay).
enum class Mode { direct, haproxy, http_connect, socks5, relay };

std::string_view mode_name(Mode mode);

/// How a destination is reached: directly, or through the proxy on `proxy_port`.
struct Route {
  Mode mode = Mode::direct;
  std::uint16_t proxy_port = 0;
};

/// A connection to 127.0.0.1:`port` along the route, ready for the destination's bytes. When
/// `replied` is given it gets the moment the proxy's tunnel reply was read (for a direct route,
/// the moment the connection was made).
asio::awaitable<Result<tcp::socket>> open_tunnel(asio::any_io_executor executor, Route route, std::uint16_t port,
                                                 Clock::time_point* replied = nullptr);

/// One round trip of 32 bytes, derived from `tag`, through an echo server; the answer is checked.
asio::awaitable<Result<void>> echo_once(tcp::socket& socket, std::uint64_t tag);

/// Asks the bulk server for `size` bytes and reads them to the end, checking each.
asio::awaitable<Result<void>> download(tcp::socket socket, std::uint64_t size);

/// Asks the HTTP server on 127.0.0.1:`port` for `size` bytes with a GET of `target` (the path,
/// or the absolute URI when `socket` goes to the proxy) and reads the response to the end of the
/// stream: a 200 with Content-Length `size`, then the pattern.
asio::awaitable<Result<void>> http_download(tcp::socket socket, std::string target, std::uint16_t port,
                                            std::uint64_t size);

/// Sends `size` bytes to the bulk server, ends the sending half and checks its verdict.
asio::awaitable<Result<void>> upload(tcp::socket socket, std::uint64_t size);

}  // namespace lanternquill::bench
