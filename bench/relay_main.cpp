// lq-bench-relay: the peer the proxy's set-up is compared with, a plain TCP relay that parses
// nothing: every connection to its port is connected to 127.0.0.1:TO and copied both ways. Each
// runtime thread accepts on a socket of its own (SO_REUSEPORT) and serves what it accepted.
// Usage: lq-bench-relay --port PORT --to TO [--threads N]. Writes "ready" (or the bind error) on
// standard output and runs until its standard input ends.
#include "proxy_process.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace lanternquill::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Copies one direction. Any read error, end of stream included, shuts down only the sending side
// of `to`, so the peer sees end of stream while the other direction goes on. A write error returns
// without that shutdown.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  std::array<char, 8192> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), runtime::use_tuple);
    if (ec) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [written, m] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), runtime::use_tuple);
    if (written) {
      co_return;
    }
  }
}

// The upstream socket uses the client's executor, so both directions of a connection run on the
// thread that accepted it. If the connect fails, the client is closed when the coroutine ends.
asio::awaitable<void> relay_one(tcp::socket client, std::uint16_t to) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), to), runtime::use_tuple);
  if (ec) {
    co_return;
  }
  boost::system::error_code ignored;
  // No delay on both sockets, so small writes pass through without Nagle's wait.
  client.set_option(tcp::no_delay(true), ignored);
  upstream.set_option(tcp::no_delay(true), ignored);
  // The && operator waits until both copies have finished, so each socket stays open until its
  // other direction is done.
  auto both = copy(client, upstream) && copy(upstream, client);
  co_await std::move(both);
}

// operation_aborted comes only once main closes the acceptor. Other errors, such as running out of
// descriptors, lose that one connection and keep accepting.
asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t to) {
  for (;;) {
    auto [ec, client] = co_await acceptor->async_accept(runtime::use_tuple);
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      continue;
    }
    const auto executor = client.get_executor();
    asio::co_spawn(executor, relay_one(std::move(client), to), asio::detached);
  }
}

}  // namespace
}  // namespace lanternquill::bench

int main(int argc, char** argv) {
  using namespace lanternquill;
  using namespace lanternquill::bench;
  unsigned long port = 0;
  unsigned long to = 0;
  unsigned long threads = 0;
  // The bound i + 1 < argc means a last argument without a value is never read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--port") {
      port = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--to") {
      to = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--threads") {
      threads = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "usage: lq-bench-relay --port PORT --to TO [--threads N]\n";
      return 2;
    }
  }
  if (port == 0 || port > 65535 || to == 0 || to > 65535) {
    std::cerr << "usage: lq-bench-relay --port PORT --to TO [--threads N]\n";
    return 2;
  }
  raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);
  {
    runtime::Runtime runtime(static_cast<unsigned>(threads));
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    // One acceptor per runtime executor on the same port: SO_REUSEPORT lets all of them bind, and
    // the kernel spreads new connections among them.
    for (const auto& executor : runtime.executors()) {
      auto acceptor = std::make_shared<tcp::acceptor>(executor);
      boost::system::error_code ec;
      const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
      acceptor->open(at.protocol(), ec);
      if (!ec) {
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      }
      if (!ec) {
        acceptor->set_option(ReusePort(true), ec);
      }
      if (!ec) {
        acceptor->bind(at, ec);
      }
      if (!ec) {
        acceptor->listen(1024, ec);
      }
      if (ec) {
        // Written to standard output, so ProxyProcess::start reads it as the first line and
        // reports it. The process then exits with status 1.
        std::cout << "port " << port << " is busy: " << ec.message() << std::endl;
        return 1;
      }
      asio::co_spawn(executor, accept_all(acceptor, static_cast<std::uint16_t>(to)), asio::detached);
      acceptors.push_back(std::move(acceptor));
    }
    std::cout << "ready" << std::endl;
    char sink[256];
    // Blocks until the parent closes the pipe or the read fails.
    while (::read(0, sink, sizeof sink) > 0) {
    }
    for (auto& acceptor : acceptors) {
      // The close is posted to the acceptor's own executor, so it runs on the thread of its accept
      // loop, which then gets operation_aborted and ends.
      asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
    }
  }
  return 0;
}
