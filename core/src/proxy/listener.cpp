#include "proxy/listener.hpp"

#include "os/os.hpp"
#include "proxy/executor.hpp"
#include "runtime/async.hpp"
#include "runtime/listener.hpp"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int backlog = 1024;
// Descriptors kept free for the rest of the process (the control socket, the decision log, the
// platform's reads): the port stops accepting this far below the process's limit.
constexpr std::size_t descriptor_reserve = 256;

// Step by step: socket, non-blocking, SO_REUSEADDR, bind to 127.0.0.1 only, listen, register
// with the runtime. Any failing step gives its error.
Result<runtime::Listener> bind_port(const asio::any_io_executor& executor, std::uint16_t port,
                                    std::chrono::milliseconds pause) {
  auto fd = os::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
  if (!fd) {
    return fd.error();
  }
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd->get(), backlog) != 0) {
    return Error::os();
  }
  return runtime::Listener::make(executor, std::move(*fd), {pause, {}, descriptor_reserve});
}

void serve_accepted(os::Fd fd, const asio::any_io_executor& executor, const UpstreamProvider& provider,
                    const ListenOptions& options, runtime::TaskSet& tasks) {
  // Relayed bytes go on at once: the client's own stack decides how to batch them.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    return;
  }
  fd.release();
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

  std::optional<runtime::Listener> listener;
  for (;;) {
    auto bound = bind_port(executor, port, options.accept_pause);
    if (bound) {
      listener.emplace(std::move(*bound));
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
  for (;;) {
    auto connection = co_await listener->accept();
    try {
      // Connections are spread over the runtime's threads; each stays on the one it got.
      serve_accepted(std::move(connection), runtime::spread(executor), provider, options, tasks);
    } catch (const std::exception&) {
      // Not even the task could be made (memory): the client is dropped, the port stays.
    }
  }
}

}  // namespace lanternquill::proxy
