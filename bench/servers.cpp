#include "servers.hpp"

#include "runtime/runtime.hpp"
#include "transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <string_view>

namespace lanternquill::bench {
namespace {

// Reads and drops what the peer still sends, until it closes.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), runtime::use_tuple);
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> serve_bulk(tcp::socket socket) {
  Message request{};
  // async_read fills the whole Message, so a request is complete or the connection is dropped.
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), runtime::use_tuple);
  if (ec) {
    co_return;
  }
  error_code ignored;
  // 'D' sends the count the request carries; 'U' receives and answers with a verdict of 1 or 0 and
  // the count received. Any other first byte just gets the shutdown below.
  if (request[0] == 'D') {
    auto sending = send_pattern(socket, count_of(request));
    if (auto failed = co_await std::move(sending); failed) {
      co_return;
    }
  } else if (request[0] == 'U') {
    auto receiving = receive_pattern(socket);
    const Received received = co_await std::move(receiving);
    if (received.error) {
      co_return;
    }
    const Message verdict = encode(received.matched ? 1 : 0, received.count);
    auto [written, m] = co_await asio::async_write(socket, asio::buffer(verdict), runtime::use_tuple);
    if (written) {
      co_return;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto draining = drain(socket);
  co_await std::move(draining);
}

// One request: its head (at most 64 KiB) must ask for "/bytes/N" (N decimal), or it gets a 400.
asio::awaitable<void> serve_http(tcp::socket socket) {
  auto reading = read_head(socket);
  const auto request = co_await std::move(reading);
  if (!request) {
    co_return;
  }
  const std::string& head = request->text;
  constexpr std::string_view asked = "GET /bytes/";
  std::uint64_t size = 0;
  std::size_t digits = 0;
  // For "GET /bytes/1000 HTTP/1.1\r\n", the loop reads 4 digits into 1000, and the 10 characters
  // from offset 15 must be " HTTP/1.1\r". "GET /bytes/ HTTP/1.1" has no digits and gets a 400.
  if (head.rfind(asked, 0) == 0) {
    for (std::size_t i = asked.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i, ++digits) {
      size = size * 10 + static_cast<std::uint64_t>(head[i] - '0');
    }
  }
  const bool valid = digits > 0 && head.compare(asked.size() + digits, 10, " HTTP/1.1\r") == 0;
  const std::string answer =
      valid ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n"
            : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto [written, m] = co_await asio::async_write(socket, asio::buffer(answer), runtime::use_tuple);
  if (written) {
    co_return;
  }
  // Only a valid request gets a body; a 400 goes straight to the shutdown.
  if (valid) {
    auto sending = send_pattern(socket, size);
    if (auto failed = co_await std::move(sending); failed) {
      co_return;
    }
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto draining = drain(socket);
  co_await std::move(draining);
}

// On read error, end of stream included, only the send side is shut down; on write error it
// returns without.
asio::awaitable<void> serve_echo(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_tuple);
    if (ec) {
      break;
    }
    auto [written, m] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), runtime::use_tuple);
    if (written) {
      co_return;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The executor is chosen before the accept so the new socket belongs to it and its handler runs
// there.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Contexts* contexts,
                                  std::optional<std::size_t> pinned, Server::Kind kind) {
  for (;;) {
    const auto executor = pinned ? contexts->executor(*pinned) : contexts->next();
    auto [ec, socket] = co_await acceptor->async_accept(executor, runtime::use_tuple);
    // The destructor's close shows up as operation_aborted or as a closed acceptor, and both end
    // the loop.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return;
    }
    if (ec) {
      continue;  // out of descriptors for a moment: the client sees its tunnel fail
    }
    switch (kind) {
      case Server::Kind::bulk:
        asio::co_spawn(executor, serve_bulk(std::move(socket)), asio::detached);
        break;
      case Server::Kind::echo:
        asio::co_spawn(executor, serve_echo(std::move(socket)), asio::detached);
        break;
      case Server::Kind::http:
        asio::co_spawn(executor, serve_http(std::move(socket)), asio::detached);
        break;
    }
  }
}

}  // namespace

// Port 0 lets the kernel pick a free port, which local_endpoint then reads. These calls use the
// throwing overloads, so a failure throws from the constructor.
Server::Server(Contexts& contexts, Kind kind, std::optional<std::size_t> pinned)
    : executor_(pinned ? contexts.executor(*pinned) : contexts.next()),
      acceptor_(std::make_shared<tcp::acceptor>(executor_)) {
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor_->open(any_port.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(any_port);
  acceptor_->listen(4096);
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(executor_, accept_loop(acceptor_, &contexts, pinned, kind), asio::detached);
}

Server::~Server() {
  // The acceptor is touched only on its own thread.
  std::promise<void> closed;
  // dispatch runs the close inline when already on the acceptor's executor, else queues it. The
  // acceptor's context must be running, or the wait below never returns.
  asio::dispatch(executor_, [&closed, acceptor = acceptor_] {
    error_code ignored;
    acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace lanternquill::bench
