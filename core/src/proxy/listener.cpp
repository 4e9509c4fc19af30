#include "proxy/listener.hpp"

#include "os/os.hpp"
#include "proxy/detail/executor.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/filter.h>
#endif

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int backlog = 1024;
// Clients speak first: a connection is handed over once its first bytes are in (or, for one that
// stays silent, after about this long), so that the accept and the first read are one wake-up.
constexpr int defer_accept_seconds = 1;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Socket, non-blocking, SO_REUSEADDR (and SO_REUSEPORT for a group), bound to 127.0.0.1 only.
Result<os::Fd> bound_socket(std::uint16_t port, bool group) {
  auto fd = os::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
  if (!fd) {
    return fd.error();
  }
  const int one = 1;
  const sockaddr_in address = loopback(port);
  if (setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (group && setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error::os();
  }
  return std::move(*fd);
}

#ifdef __linux__
// The kernel hands each new connection of the group to one of its first `count` sockets: ours,
// which joined first. A socket of another program that joined the group later (the same user may
// bind the port with SO_REUSEPORT too) gets none of the port's connections. Which one of ours
// follows the CPU the connection came in on (for a local client, the client's): the connections
// of one client thread meet one worker, whose thread is awake and whose caches are warm, instead
// of waking an idle thread of another CPU for each; clients on several CPUs spread over workers.
void steer_to_own(int fd, std::size_t count) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(count)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // Without it the kernel spreads by a hash of the addresses, over every socket of the group.
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
}
#endif

// The listening sockets of the port: one per worker thread where the system spreads a port's
// connections over a group of sockets (SO_REUSEPORT), so that each connection is accepted and
// served on one thread; else one. Any failing step gives its error.
Result<std::vector<os::Fd>> bind_port(std::uint16_t port, std::size_t workers) {
#ifdef __linux__
  const std::size_t count = workers;
#else
  const std::size_t count = 1;
#endif
  const bool group = count > 1;
  if (group) {
    // A group admits any socket of the same user with SO_REUSEPORT: bound alone first, the port
    // must be free, as it must for a single socket, or it is reported busy.
    auto alone = bound_socket(port, false);
    if (!alone) {
      return alone.error();
    }
  }
  std::vector<os::Fd> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    auto fd = bound_socket(port, group);
    if (!fd) {
      return fd.error();
    }
    // Relayed bytes go on at once: the client's own stack decides how to batch them. Accepted
    // sockets take the option over from the listening one (Linux; elsewhere each is set too).
    const int one = 1;
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef TCP_DEFER_ACCEPT
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_accept_seconds, sizeof defer_accept_seconds);
#endif
    if (::listen(fd->get(), backlog) != 0) {
      return Error::os();
    }
    sockets.push_back(std::move(*fd));
  }
#ifdef __linux__
  if (group) {
    steer_to_own(sockets.front().get(), count);
  }
#endif
  return sockets;
}

// The bound port, registered with the runtime: its listening sockets, each on the worker that
// accepts on it, and a copy of each, by which the port stops listening at once when it ends.
struct OpenPort {
  std::vector<runtime::Listener> listeners;
  std::vector<os::Fd> copies;
};

Result<OpenPort> open_port(std::uint16_t port, const asio::any_io_executor& executor,
                           const std::vector<asio::any_io_executor>& workers, const ListenOptions& options) {
  auto sockets = bind_port(port, workers.size());
  if (!sockets) {
    return sockets.error();
  }
  OpenPort open;
  for (std::size_t i = 0; i < sockets->size(); ++i) {
    auto& socket = (*sockets)[i];
    const int copy = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return Error::os();
    }
    open.copies.emplace_back(copy);
    auto listener = runtime::Listener::make(sockets->size() == 1 ? executor : workers[i], std::move(socket),
                                            {options.accept_pause, options.accept, options.descriptor_reserve});
    if (!listener) {
      return listener.error();
    }
    open.listeners.push_back(std::move(*listener));
  }
  return open;
}

void serve_accepted(os::Fd fd, const asio::any_io_executor& executor, const UpstreamProvider& provider,
                    const std::shared_ptr<const ListenOptions>& options, runtime::TaskSet& tasks) {
#ifndef __linux__
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#endif
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    return;
  }
  fd.release();
  // Local clients: no password, private destinations allowed.
  tasks.spawn(executor, serve_client(std::make_unique<TcpStream>(std::move(socket)), ConnectionSettings{}, provider,
                                     std::shared_ptr<const ServeOptions>(options, &options->serve)));
}

// Accepts on one socket of the port. With a socket per worker, each connection stays on the
// thread that accepted it; a single socket spreads its connections over the runtime's threads.
asio::awaitable<void> accept_loop(runtime::Listener listener, bool spread, UpstreamProvider provider,
                                  std::shared_ptr<const ListenOptions> options, std::shared_ptr<runtime::TaskSet> tasks) {
  const auto executor = listener.get_executor();
  for (;;) {
    auto connection = co_await listener.accept();
    try {
      serve_accepted(std::move(connection), spread ? runtime::spread(executor) : executor, provider, options, *tasks);
    } catch (const std::exception&) {
      // Not even the task could be made (memory): the client is dropped, the port stays.
    }
  }
}

// Ends the port: its connections at once, and its sockets stop listening at once (they close as
// their accept loops unwind, on their own threads). Also when the listener's frame is destroyed
// without unwinding (its runtime shut down).
class PortGuard {
 public:
  PortGuard(std::shared_ptr<runtime::TaskSet> tasks, runtime::TaskSet& loops, std::vector<os::Fd> copies)
      : tasks_(std::move(tasks)), loops_(loops), copies_(std::move(copies)) {}
  PortGuard(const PortGuard&) = delete;
  PortGuard& operator=(const PortGuard&) = delete;
  ~PortGuard() { end(); }

  void end() {
    tasks_->close();
    loops_.close();
    for (const auto& copy : copies_) {
      ::shutdown(copy.get(), SHUT_RDWR);  // acts on the socket, which the loop's descriptor shares
    }
  }

 private:
  std::shared_ptr<runtime::TaskSet> tasks_;
  runtime::TaskSet& loops_;
  std::vector<os::Fd> copies_;
};

}  // namespace

asio::awaitable<void> listen(std::shared_ptr<ListenerHost> host, std::string udid, std::uint16_t port,
                             ListenOptions options) {
  const auto current = co_await asio::this_coro::executor;
  const auto executor = io_executor_of(current);
  const auto workers = runtime::workers_of(executor);
  // One provider for the port; every connection's copy shares it.
  auto shared = std::make_shared<const UpstreamProvider>(host->upstream_provider(udid));
  const UpstreamProvider provider = [shared] { return (*shared)(); };

  std::optional<OpenPort> open;
  for (;;) {
    auto bound = open_port(port, executor, workers, options);
    if (bound) {
      open.emplace(std::move(*bound));
      break;
    }
    host->send(Event{Event::ListenerFailed{port, "port " + std::to_string(port) + " is busy: " + bound.error().message()}});
    co_await runtime::sleep_for(options.retry_interval);
  }

  // Connection tasks, and the tunnels they hand over, leave the set by themselves when they end,
  // so the loops only accept.
  auto tasks = std::make_shared<runtime::TaskSet>();
  options.serve.tunnels = tasks;
  const auto shared_options = std::make_shared<const ListenOptions>(std::move(options));
  host->send(Event{Event::ListenerFailed{port, std::nullopt}});
  if (shared_options->on_serving) {
    shared_options->on_serving(*tasks);
  }

  runtime::TaskSet loops;
  PortGuard guard(tasks, loops, std::move(open->copies));
  const bool spread = open->listeners.size() == 1;
  for (auto& listener : open->listeners) {
    const auto on = listener.get_executor();
    loops.spawn(on, accept_loop(std::move(listener), spread, provider, shared_options, tasks));
  }
  std::exception_ptr ended;
  try {
    for (;;) {
      co_await runtime::sleep_for(std::chrono::hours(24));
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // Aborted: the task ends once nothing of the port is left, so that whoever waits for it waits
  // for the port's sockets and connections too.
  guard.end();
  co_await runtime::ignore_cancellation();
  co_await loops.until_empty();
  co_await tasks->until_empty();
  std::rethrow_exception(ended);
}

}  // namespace lanternquill::proxy
