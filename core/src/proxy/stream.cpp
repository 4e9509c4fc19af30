/*
 * Implements TcpStream's ByteStream operations as coroutines over its Asio socket, turning the
 * socket's end-of-stream and not-connected errors into the plain results the interface promises.
 */
#include "proxy/stream.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/write.hpp>

namespace lanternquill::proxy {

namespace asio = boost::asio;

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> TcpStream::read_some(std::span<char> into) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), runtime::use_tuple);
  // Asio reports the peer's end of sending as eof, but the interface wants zero bytes and no
  // error, so callers test n == 0 instead.
  if (ec == asio::error::eof) {
    co_return std::pair{boost::system::error_code(), std::size_t{0}};
  }
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> TcpStream::write_all(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), runtime::use_tuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> TcpStream::shutdown_send() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // not_connected means the peer already closed, which the interface does not count as an error.
  if (ec == asio::error::not_connected) {
    ec.clear();
  }
  co_return ec;
}

void TcpStream::close() {
  // Close errors are dropped, since close has no way to report them.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace lanternquill::proxy
