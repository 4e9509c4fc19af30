// The byte streams a proxy connection is served over: a small asynchronous interface, and its
// implementations over a TCP socket and over one end of an in-memory pipe. Other streams (TLS
// over a pipe, scripted test streams) implement the same interface.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace lanternquill::proxy {

/// One side of a connection as a stream of bytes. A stream is used by one task at a time, except
/// that one read and one write may be in progress together (the relay copies both ways at once).
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  /// Reads what has arrived, at least one byte, into `into`. Zero bytes and no error at the end
  /// of the stream (the peer ended its sending half).
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) = 0;

  /// Writes all of `bytes` (which stay valid until the write completes).
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) = 0;

  /// Ends the sending half; the peer reads the end of the stream. A peer that already closed is
  /// not an error.
  virtual boost::asio::awaitable<boost::system::error_code> shutdown_send() = 0;

  /// Ends the stream at once, sending nothing more: an operation in progress ends with an error
  /// (a read with operation_aborted) and every later one fails. This is how a time limit ends a
  /// connection: what waits on the stream simply ends. Call it on the stream's own executor.
  virtual void close() = 0;

  /// The TCP socket under a plain TCP stream, through which the relay moves bytes between two
  /// sockets without copying them; null for every other stream.
  virtual boost::asio::ip::tcp::socket* tcp_socket() noexcept { return nullptr; }
};

/// A ByteStream over a connected TCP socket.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) noexcept : socket_(std::move(socket)) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override;
  boost::asio::awaitable<boost::system::error_code> shutdown_send() override;
  void close() override;
  boost::asio::ip::tcp::socket* tcp_socket() noexcept override { return &socket_; }

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

/// A ByteStream over one end of an in-memory pipe: a relayed connection's stream as its handler
/// sees it.
class PipeStream final : public ByteStream {
 public:
  explicit PipeStream(std::unique_ptr<runtime::PipeEnd> end) noexcept : end_(std::move(end)) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    return end_->read_some(into);
  }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override {
    return end_->write_all(bytes);
  }
  boost::asio::awaitable<boost::system::error_code> shutdown_send() override { return end_->shutdown_send(); }
  void close() override { end_->close(); }

 private:
  std::unique_ptr<runtime::PipeEnd> end_;
};

}  // namespace lanternquill::proxy
