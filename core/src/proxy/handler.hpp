// The connection handler: one client connection of a phone's proxy port, served as HTTP (CONNECT
// and absolute-URI requests, Basic proxy authentication) or SOCKS5 (RFC 1928 with the
// username/password method of RFC 1929), dialled through the phone and relayed both ways.
#pragma once

#include "proxy/dial.hpp"
#include "proxy/stream.hpp"
#include "proxy/tls.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::proxy {

/// Connects a destination for the handler; `proxy::dial_upstream` with the connection's provider
/// and settings unless a test gives its own.
using Dialer = std::function<boost::asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>, UpstreamError>>(
    std::string host, std::uint16_t port)>;

/// What the handler can be given besides its connection. The defaults are production's, except
/// `dial`, whose system facilities the application hands in.
struct ServeOptions {
  DialOptions dial;
  Dialer dialer;  // empty: proxy::dial_upstream with `dial`
  // After a reply that ends the connection, input is read and dropped until the client closes,
  // within these bounds, so that closing with unread input does not reset the connection before
  // the client has read the reply.
  std::chrono::milliseconds drain_time = std::chrono::seconds(2);
  std::size_t drain_bytes = 256 * 1024;
  bool splice = true;  // two TCP sockets are relayed with splice(2) where the system has it
  // A connection that has not finished its request (the HTTP head, or the SOCKS5 negotiation up
  // to its request) within this time, and in the relayed form its TLS handshake before it, is
  // ended without a reply; once the request is in, the connection has no time limit. Unset: 60
  // seconds for a local connection, 30 for a relayed one.
  std::optional<std::chrono::milliseconds> request_limit;
  // A tunnel between two TCP sockets is handed to this set, as a member that is no coroutine:
  // the connection's task ends there, and the tunnel holds no more than its relay until it ends
  // or the set is cancelled. Empty: the task relays until the tunnel ends.
  std::shared_ptr<runtime::TaskSet> tunnels;
};

/// A complete plain-text reply that closes the connection. `extra_headers` are whole lines, each
/// ending in CR LF.
[[nodiscard]] std::string response(std::uint16_t status, std::string_view reason, std::string_view body,
                                   std::string_view extra_headers = {});

/// Serves one client connection from its first byte to its end. Writes no log and posts no
/// event; aborting the task drops both connections at once. A CONNECT or SOCKS5 request becomes
/// a tunnel; an absolute-URI request gets exactly one response, after which the connection ends.
boost::asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, ConnectionSettings settings,
                                          UpstreamProvider provider, ServeOptions options = {});
/// The same with options that many connections share.
boost::asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, ConnectionSettings settings,
                                          UpstreamProvider provider, std::shared_ptr<const ServeOptions> options);

/// Serves one relayed connection: the TLS server handshake with `acceptor` on `stream` (the
/// proxy's end of the connection's pipe), then the connection inside TLS as `serve_client`
/// above serves a local one. A failed handshake, or a handshake and request that take longer
/// than the request limit, ends the task without a reply; `stream` is dropped when the task
/// ends.
boost::asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, TlsAcceptor acceptor,
                                          ConnectionSettings settings, UpstreamProvider provider,
                                          ServeOptions options = {});

}  // namespace lanternquill::proxy
