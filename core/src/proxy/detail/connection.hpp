// A client connection as the handler's parts pass it on: its stream with the bytes read ahead,
// the reads that fill its buffer, and the relay of a tunnel both ways. Internal to the proxy
// module.
#pragma once

#include "proxy/handler.hpp"
#include "proxy/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lanternquill::proxy {

/// The client's stream with the bytes received from it and not consumed yet.
struct ClientConn {
  std::unique_ptr<ByteStream> stream;
  std::string buffer;
};

/// Bytes moved by one relay.
struct RelayCounts {
  std::uint64_t to_upstream = 0;
  std::uint64_t to_client = 0;
};

/// Reads once and appends what arrived to the buffer: the count, 0 at the end of the stream. A TCP
/// stream is read at once without waiting (at most 16384 bytes), and waited on only when nothing
/// is there, so no buffer is held while it waits; other streams are read into an area of 16384
/// bytes.
boost::asio::awaitable<boost::system::result<std::size_t>> read_more(ClientConn& conn);

/// Exactly `n` bytes from the front of the buffer, reading more as needed; an unexpected-end
/// error when the stream ends first. Later bytes stay buffered.
boost::asio::awaitable<boost::system::result<std::string>> read_exact(ClientConn& conn, std::size_t n);

/// Writes `first_bytes` and then the client's buffered bytes upstream, and copies both ways until
/// both directions ended, or the first failure. The end of one side's stream ends the other
/// side's sending half; the other direction goes on. Two TCP sockets are taken out of their
/// streams; with `options.tunnels`, their relay is handed to that set, and this returns at once
/// with the bytes written so far.
boost::asio::awaitable<boost::system::result<RelayCounts>> relay_streams(ClientConn& client, ByteStream& upstream,
                                                                         std::string first_bytes,
                                                                         const ServeOptions& options = {});

}  // namespace lanternquill::proxy
