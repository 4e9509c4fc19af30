/*
 * Implements the bulk transfer's wire and the reading of an HTTP head. encode and count_of pack a
 * kind byte and a little-endian 64-bit count into 9 bytes, and unpack the count. send_pattern
 * writes the shared pattern in chunks. receive_pattern first checks any bytes read earlier, then
 * reads to end of stream, comparing each chunk at its running offset. read_head gathers reads
 * until the blank line and returns any extra bytes apart. reset ends a connection abortively.
 */
#include "transfer.hpp"

#include "pattern.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace lanternquill::bench {

// Example: encode('U', 0x0102) gives 'U', 0x02, 0x01, then six zero bytes.
Message encode(char kind, std::uint64_t count) {
  Message message{};
  message[0] = kind;
  for (std::size_t i = 0; i < 8; ++i) {
    message[1 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
  }
  return message;
}

std::uint64_t count_of(const Message& message) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // The cast to unsigned char comes first, so a byte of 0x80 or more does not sign-extend into
    // the higher bits of the count.
    count |= static_cast<std::uint64_t>(static_cast<unsigned char>(message[1 + i])) << (8 * i);
  }
  return count;
}

asio::awaitable<error_code> send_pattern(tcp::socket& socket, std::uint64_t size) {
  const Pattern& bytes = pattern();
  std::uint64_t sent = 0;
  while (sent < size) {
    // Each write asks for at most chunk_size bytes; 600 KiB goes out as 256, 256 and 88 KiB. A
    // short write only advances `sent` by n, and the next write resumes from there.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, chunk_size));
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.at(sent), length), runtime::use_tuple);
    if (ec) {
      co_return ec;
    }
    sent += n;
  }
  co_return error_code{};
}

asio::awaitable<Received> receive_pattern(tcp::socket& socket, std::string already) {
  const Pattern& bytes = pattern();
  auto buffer = std::make_unique<char[]>(chunk_size);
  Received received;
  // The earlier bytes are checked in slices of at most Pattern::period, each at the stream offset
  // received.count has reached.
  for (std::size_t at = 0; at < already.size(); at += Pattern::period) {
    const std::size_t part = std::min(already.size() - at, Pattern::period);
    // Once a mismatch is seen, matched stays false.
    received.matched = received.matched && bytes.matches(received.count, already.data() + at, part);
    received.count += part;
  }
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), chunk_size), runtime::use_tuple);
    // End of stream is the normal end: the result carries no error.
    if (ec == asio::error::eof) {
      co_return received;
    }
    if (ec) {
      received.error = ec;
      co_return received;
    }
    // After a mismatch, later chunks are counted but no longer compared.
    if (received.matched && !bytes.matches(received.count, buffer.get(), n)) {
      received.matched = false;
    }
    received.count += n;
  }
}

asio::awaitable<Result<Head>> read_head(tcp::socket& socket) {
  constexpr std::size_t limit = 65536;
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_tuple);
    if (ec) {
      co_return Error::from(ec);
    }
    // The search restarts three bytes before the old end, so a terminator split across two reads
    // (say "\r\n\r" then "\n") is still found without rescanning everything.
    const std::size_t searched = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    bytes.append(buffer.data(), n);
    if (const std::size_t end = bytes.find("\r\n\r\n", searched); end != std::string::npos) {
      co_return Head{bytes.substr(0, end + 2), bytes.substr(end + 4)};
    }
    // The limit is checked only when no terminator was found, so a head completed by the read that
    // crosses 64 KiB is still returned.
    if (bytes.size() > limit) {
      co_return Error::os(EMSGSIZE);
    }
  }
}

void reset(tcp::socket& socket) {
  error_code ignored;
  // A zero linger makes the close send a reset instead of the normal shutdown.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace lanternquill::bench
