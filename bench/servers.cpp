#include "servers.hpp"

#include "runtime/async.hpp"
#include "transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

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
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), runtime::use_tuple);
  if (ec) {
    co_return;
  }
  error_code ignored;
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

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Contexts* contexts,
                                  std::optional<std::size_t> pinned, Server::Kind kind) {
  for (;;) {
    const auto executor = pinned ? contexts->executor(*pinned) : contexts->next();
    auto [ec, socket] = co_await acceptor->async_accept(executor, runtime::use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return;
    }
    if (ec) {
      continue;  // out of descriptors for a moment: the client sees its tunnel fail
    }
    if (kind == Server::Kind::bulk) {
      asio::co_spawn(executor, serve_bulk(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(executor, serve_echo(std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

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
  asio::dispatch(executor_, [&closed, acceptor = acceptor_] {
    error_code ignored;
    acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace lanternquill::bench
