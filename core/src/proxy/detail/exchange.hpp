// The pieces of the connection handler that the exchange of an absolute-URI request shares with
// it: the head reader, the closing reply, the exchange. Internal to the proxy module.
#pragma once

#include "proxy/detail/connection.hpp"
#include "proxy/detail/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lanternquill::proxy::detail {

/// The most bytes a head may take, a request's or a response's, before its end is found.
inline constexpr std::size_t head_limit = 65536;

/// How `read_head` ended: a complete head, a failed read, too many bytes, or else the end of the
/// stream before the head's end.
struct HeadRead {
  std::size_t size = 0;               // of the complete head, its blank line included; 0: none
  boost::system::error_code error;    // of the read that failed
  bool too_large = false;             // `head_limit` bytes arrived without the head's end
};

/// Reads from `conn` until its buffer (which may hold the start already) holds the end of a head,
/// CR LF CR LF. The limit is tested before each read, so the buffer can grow to just under
/// `head_limit` + 16384 bytes. Only the new bytes of a read, and the three before them, can
/// complete the end: the search costs one pass over the head however it arrives.
boost::asio::awaitable<HeadRead> read_head(ClientConn& conn);

/// Moves the next `bytes` bytes of `from` to `to`, two TCP sockets, as the relay moves them
/// (splice(2) where `splice` asks for it and the system has it), and no byte more: no error once
/// they all went, and eof when `from` ends before. Without `bytes`, everything up to the end of
/// `from`, which is then no error and is not passed on.
boost::asio::awaitable<boost::system::error_code> move_body(boost::asio::ip::tcp::socket& from,
                                                            boost::asio::ip::tcp::socket& to,
                                                            std::optional<std::uint64_t> bytes, bool splice);

/// What an absolute-URI request needs besides its rewritten head.
struct Request {
  BodyFraming body;           // of the request
  bool head_method = false;   // a HEAD request: the response has no body
  std::string origin;         // "host:port", for the texts of 502 replies
};

/// Writes `reply` (when not empty), ends the client's sending half and reads what it still sends,
/// within the drain bounds of `options`, before the connection is closed: closing a socket with
/// unread input resets the connection, and the client would never see the reply.
boost::asio::awaitable<void> reply_and_close(ClientConn& conn, std::string reply, const ServeOptions& options);

/// One absolute-URI request and its response: `head` and the request's body go to `origin`, the
/// response comes back to the client with "Connection: close" (interim responses first), and the
/// client connection ends once the response ended. The client's bytes after its request never
/// reach the origin. A response that cannot be read, before any of the final response was sent,
/// is answered with 502.
boost::asio::awaitable<void> exchange(ClientConn& client, std::unique_ptr<ByteStream> origin, std::string head,
                                      Request request, const ServeOptions& options);

}  // namespace lanternquill::proxy::detail
