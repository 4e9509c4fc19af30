#include "proxy/listener.hpp"

#include "proxy/executor.hpp"
#include "runtime/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int backlog = 1024;

// Step by step: socket, non-blocking, SO_REUSEADDR, bind to 127.0.0.1 only, listen, register
// with the runtime. Any failing step gives its error.
Result<void> bind_port(tcp::acceptor& acceptor, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return Error::os();
  }
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    const int saved = errno;
    ::close(fd);
    return Error::os(saved);
  }
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::from(ec);
  }
  return {};
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void serve_accepted(int fd, const asio::any_io_executor& executor, const UpstreamProvider& provider,
                    const ListenOptions& options, runtime::TaskSet& tasks) {
  // Relayed bytes go on at once: the client's own stack decides how to batch them.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Local clients: no password, private destinations allowed.
  tasks.spawn(executor, serve_client(std::make_unique<TcpStream>(std::move(socket)), ConnectionSettings{}, provider,
                                     options.serve));
}

}  // namespace

asio::awaitable<void> listen(std::shared_ptr<ListenerHost> host, std::string udid, std::uint16_t port,
                             ListenOptions options) {
  const auto current = co_await asio::this_coro::executor;
  const auto executor = io_executor_of(current);
  // One provider for the port; every connection's copy shares it.
  auto shared = std::make_shared<const UpstreamProvider>(host->upstream_provider(udid));
  const UpstreamProvider provider = [shared] { return (*shared)(); };

  tcp::acceptor acceptor(executor);
  for (;;) {
    auto bound = bind_port(acceptor, port);
    if (bound) {
      break;
    }
    host->send(Event{Event::ListenerFailed{port, "port " + std::to_string(port) + " is busy: " + bound.error().message()}});
    co_await runtime::sleep_for(options.retry_interval);
  }
  host->send(Event{Event::ListenerFailed{port, std::nullopt}});

  // Connection tasks leave the set by themselves when they end, so the loop only accepts.
  runtime::TaskSet tasks;
  if (options.on_serving) {
    options.on_serving(tasks);
  }
  const int listening = acceptor.native_handle();
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      try {
        // Connections are spread over the runtime's threads; each stays on the one it got.
        serve_accepted(fd, runtime::spread(executor), provider, options, tasks);
      } catch (const std::exception&) {
        // Not even the task could be made (memory): the client is dropped, the port stays.
      }
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) {
      continue;
    }
    if (out_of_resources(error)) {
      // The waiting connection stays queued and the socket stays readable: pause, do not spin.
      co_await runtime::sleep_for(options.accept_pause);
      continue;
    }
    // Nothing to accept now, or a failure that is ignored: wait for the next connection.
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, runtime::use_tuple);
    if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (ec) {
      co_await runtime::sleep_for(options.accept_pause);
    }
  }
}

}  // namespace lanternquill::proxy
