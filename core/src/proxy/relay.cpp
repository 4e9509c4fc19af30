// The relay of one proxied connection. Between two TCP sockets, bytes move with splice(2)
// through a pipe (or, without a pipe, through a buffer), and both are taken from a shared pool
// only while a socket has something to read, so an idle tunnel holds neither. Every other pair
// of streams is copied through two 8192-byte buffers.
#include "proxy/detail/connection.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t copy_buffer_size = 8192;
constexpr std::size_t pooled_buffer_size = 64 * 1024;
constexpr int pipe_size = 1024 * 1024;
constexpr std::size_t pool_keeps = 64;
// What one burst moves at most before the connection lets the other work of its thread run: a
// source that never runs dry (a fast link) must not keep the thread to itself. A few
// milliseconds' worth at the speed of a fast link; at 1 MiB, the bursts that yield cost a tenth
// more CPU per byte relayed.
constexpr int burst_reads = 64;
constexpr std::size_t burst_bytes = 4 * 1024 * 1024;

error_code last_error() { return {errno, boost::system::system_category()}; }

// Ends the sending half of a socket; a peer that is gone already is not an error.
error_code shutdown_sending(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN) {
    return last_error();
  }
  return {};
}

// A free list shared by every connection, keeping at most `pool_keeps` idle items.
template <class Item, class Make>
class Pool {
 public:
  explicit Pool(Make make) : make_(make) {}

  std::optional<Item> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Item item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return make_();
  }

  void give(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < pool_keeps) {
        idle_.push_back(std::move(item));
      }
    }  // an item not kept lets go of what it owns here
  }

 private:
  Make make_;
  std::mutex mutex_;
  std::vector<Item> idle_;
};

using Pipe = os::Pipe;

std::optional<Pipe> make_pipe() {
  auto pipe = os::make_pipe(O_NONBLOCK);
  if (!pipe) {
    return std::nullopt;  // out of descriptors: the caller copies instead
  }
  // A larger pipe moves more per call; where the system refuses, the default size serves.
  ::fcntl(pipe->write.get(), F_SETPIPE_SZ, pipe_size);
  return std::move(*pipe);
}

using Buffer = std::unique_ptr<char[]>;

std::optional<Buffer> make_buffer() { return Buffer(new (std::nothrow) char[pooled_buffer_size]); }

auto& pipes() {
  static auto* pool = new Pool<Pipe, decltype(&make_pipe)>(make_pipe);
  return *pool;
}

auto& buffers() {
  static auto* pool = new Pool<Buffer, decltype(&make_buffer)>(make_buffer);
  return *pool;
}

// A pipe taken for one burst; an empty pipe goes back to the pool, one with bytes still in it
// (the relay was aborted or failed) is closed.
struct PipeLease {
  std::optional<Pipe> pipe;
  std::size_t held = 0;

  PipeLease() : pipe(pipes().take()) {}
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() {
    if (!pipe) {
      return;
    }
    if (held == 0) {
      pipes().give(std::move(*pipe));
    }  // otherwise it closes here
  }
};

struct BufferLease {
  std::optional<Buffer> buffer;

  BufferLease() : buffer(buffers().take()) {}
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() {
    if (buffer && *buffer) {
      buffers().give(std::move(*buffer));
    }
  }
};

// How a burst ended: with the source drained for now, with its share used up (the source may
// have more), with the source's end passed on, or with an error.
struct Burst {
  error_code error;
  bool finished = false;
  bool more = false;
};

// Bounds one burst by reads and by bytes.
class Budget {
 public:
  // Counts one read of `n` bytes; false once the burst has had its share.
  bool spend(std::size_t n) noexcept {
    bytes_ += n;
    return ++reads_ < burst_reads && bytes_ < burst_bytes;
  }

 private:
  int reads_ = 0;
  std::size_t bytes_ = 0;
};

asio::awaitable<Burst> copy_burst(int in, tcp::socket& to, std::uint64_t& count) {
  BufferLease lease;
  if (!lease.buffer || !*lease.buffer) {
    co_return Burst{make_error_code(boost::system::errc::not_enough_memory), false};
  }
  char* data = lease.buffer->get();
  const int out = to.native_handle();
  for (Budget budget;;) {
    const ssize_t n = ::recv(in, data, pooled_buffer_size, MSG_DONTWAIT);
    if (n == 0) {
      co_return Burst{shutdown_sending(out), true};
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      co_return Burst{errno == EAGAIN || errno == EWOULDBLOCK ? error_code() : last_error(), false};
    }
    for (std::size_t sent = 0; sent < static_cast<std::size_t>(n);) {
      const ssize_t m = ::send(out, data + sent, static_cast<std::size_t>(n) - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<std::size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) {
        continue;
      }
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, runtime::use_tuple);
        if (ec) {
          co_return Burst{ec, false};
        }
        continue;
      }
      co_return Burst{last_error(), false};
    }
    count += static_cast<std::uint64_t>(n);
    if (!budget.spend(static_cast<std::size_t>(n))) {
      co_return Burst{{}, false, true};
    }
  }
}

#ifdef __linux__
asio::awaitable<Burst> splice_burst(int in, tcp::socket& to, std::uint64_t& count) {
  PipeLease lease;
  if (!lease.pipe) {
    auto copying = copy_burst(in, to, count);
    co_return co_await std::move(copying);
  }
  const int out = to.native_handle();
  for (Budget budget;;) {
    // The pipe is empty here, so "try again" can only mean the socket has nothing to read.
    const ssize_t n = ::splice(in, nullptr, lease.pipe->write.get(), nullptr, static_cast<std::size_t>(pipe_size),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      co_return Burst{shutdown_sending(out), true};
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      co_return Burst{errno == EAGAIN ? error_code() : last_error(), false};
    }
    lease.held = static_cast<std::size_t>(n);
    while (lease.held > 0) {
      const ssize_t m = ::splice(lease.pipe->read.get(), nullptr, out, nullptr, lease.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        lease.held -= static_cast<std::size_t>(m);
        count += static_cast<std::uint64_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) {
        continue;
      }
      if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, runtime::use_tuple);
        if (ec) {
          co_return Burst{ec, false};
        }
        continue;
      }
      co_return Burst{m == 0 ? make_error_code(boost::system::errc::io_error) : last_error(), false};
    }
    if (!budget.spend(static_cast<std::size_t>(n))) {
      co_return Burst{{}, false, true};
    }
  }
}

void ignore_broken_pipes() {
  // splice(2) into a socket cannot be given MSG_NOSIGNAL: a peer that is gone must not end the
  // process with SIGPIPE (which the process ignores anyway).
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}
#endif

// One direction between two sockets: wait until the source is readable, then move what is there.
asio::awaitable<error_code> move_between(tcp::socket& from, tcp::socket& to, std::uint64_t& count, bool splice) {
#ifdef __linux__
  if (splice) {
    ignore_broken_pipes();
  }
#else
  splice = false;
#endif
  const int in = from.native_handle();
  const auto executor = co_await asio::this_coro::executor;
  for (bool more = false;;) {
    if (more) {
      // The other work of the thread runs first; then the source is read again without a wait.
      co_await asio::post(executor, asio::use_awaitable);
    } else if (auto [ec] = co_await from.async_wait(tcp::socket::wait_read, runtime::use_tuple); ec) {
      co_return ec;
    }
    Burst burst;
#ifdef __linux__
    if (splice) {
      auto moving = splice_burst(in, to, count);
      burst = co_await std::move(moving);
    } else
#endif
    {
      auto moving = copy_burst(in, to, count);
      burst = co_await std::move(moving);
    }
    if (burst.error || burst.finished) {
      co_return burst.error;
    }
    more = burst.more;
  }
}

// One direction between two streams of any kind.
asio::awaitable<error_code> copy_between(ByteStream& from, ByteStream& to, std::uint64_t& count) {
  std::array<char, copy_buffer_size> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (ec) {
      co_return ec;
    }
    if (n == 0) {
      co_return co_await to.shutdown_send();
    }
    if (auto written = co_await to.write_all(std::string_view(buffer.data(), n)); written) {
      co_return written;
    }
    count += n;
  }
}

}  // namespace

asio::awaitable<boost::system::result<RelayCounts>> relay_streams(ClientConn& client, ByteStream& upstream,
                                                                  std::string first_bytes, const ServeOptions& options) {
  RelayCounts counts;
  if (!first_bytes.empty()) {
    if (auto ec = co_await upstream.write_all(first_bytes); ec) {
      co_return ec;
    }
    counts.to_upstream += first_bytes.size();
    std::string().swap(first_bytes);
  }
  // Bytes that came after the request; the read buffer is given up with them.
  std::string early;
  early.swap(client.buffer);
  if (!early.empty()) {
    if (auto ec = co_await upstream.write_all(early); ec) {
      co_return ec;
    }
    counts.to_upstream += early.size();
  }
  std::string().swap(early);

  tcp::socket* client_socket = client.stream->tcp_socket();
  tcp::socket* upstream_socket = upstream.tcp_socket();
  error_code ended;
  if (client_socket != nullptr && upstream_socket != nullptr) {
    auto relaying =
        runtime::run_both(move_between(*client_socket, *upstream_socket, counts.to_upstream, options.splice),
                          move_between(*upstream_socket, *client_socket, counts.to_client, options.splice));
    ended = co_await std::move(relaying);
  } else {
    auto relaying = runtime::run_both(copy_between(*client.stream, upstream, counts.to_upstream),
                                      copy_between(upstream, *client.stream, counts.to_client));
    ended = co_await std::move(relaying);
  }
  if (ended) {
    co_return ended;
  }
  co_return counts;
}

}  // namespace lanternquill::proxy
