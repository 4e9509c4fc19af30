// The wire of the benchmark's bulk server: a 9-byte request ('D' or 'U', then the size as 64-bit
// little-endian), the pattern in the asked direction, and for an upload a 9-byte verdict (the
// count received, then 1 when every byte matched). Both ends use the same send and receive loops,
// and the HTTP server and its client the same reader of a head.
#pragma once

#include "os/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace lanternquill::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

/// The most one read or write of a bulk transfer moves.
inline constexpr std::size_t chunk_size = 256 * 1024;

using Message = std::array<char, 9>;

/// A request or a verdict: a kind byte (or the verdict's flag) and a 64-bit count.
Message encode(char kind, std::uint64_t count);
std::uint64_t count_of(const Message& message);

/// Writes `size` bytes of the pattern from offset 0.
asio::awaitable<error_code> send_pattern(tcp::socket& socket, std::uint64_t size);

struct Received {
  error_code error;
  std::uint64_t count = 0;
  bool matched = true;  // every byte was the pattern's at its offset
};

/// Reads to the end of the stream, checking every byte against the pattern; `already` holds the
/// stream's first bytes when some were read before.
asio::awaitable<Received> receive_pattern(tcp::socket& socket, std::string already = {});

/// An HTTP head read from `socket`, at most 64 KiB.
struct Head {
  std::string text;  // up to and with the CR LF that ends the last header line
  std::string rest;  // the bytes read after the head
};

/// Reads until the empty line that ends a head; the read's error, or EMSGSIZE past 64 KiB.
asio::awaitable<Result<Head>> read_head(tcp::socket& socket);

/// Closes with a reset: neither end keeps the connection's ports in TIME_WAIT.
void reset(tcp::socket& socket);

}  // namespace lanternquill::bench
