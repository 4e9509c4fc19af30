// The relay of one proxied connection. Between two TCP sockets, bytes move with splice(2)
// through a pipe (or, without a pipe, through a buffer), and both are taken from a shared pool
// only while a socket has something to read, so an idle tunnel holds neither. Every other pair
// of streams is copied through two 8192-byte buffers.
#include "proxy/detail/connection.hpp"
#include "proxy/detail/exchange.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <limits>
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

// What a direction waits for after a burst.
enum class Next : std::uint8_t {
  read,    // the source has nothing more for now
  write,   // the destination takes nothing more for now; bytes wait in the pipe or buffer
  yield,   // the burst had its share: the other work of the thread runs first
  closed,  // the source ended its stream
  done,    // the bytes the mover was bounded to have all been moved
  failed,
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

// Whether bytes move with splice(2): asked for, and the system has it.
bool use_splice(bool wanted) {
#ifdef __linux__
  if (wanted) {
    // splice(2) into a socket cannot be given MSG_NOSIGNAL: a peer that is gone must not end the
    // process with SIGPIPE (which the process ignores anyway).
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  }
  return wanted;
#else
  return false;
#endif
}

// Moves bytes from one socket to another, never waiting itself: through a pipe with splice(2)
// where it can, else through a buffer. Each is leased only while bytes are on their way, and
// kept across a wait for the destination only when bytes are still in it.
class SocketMover {
 public:
  SocketMover(int in, int out, bool splice, std::uint64_t bound) noexcept
      : in_(in), out_(out), splice_(use_splice(splice)), left_(bound) {}

  // One burst: moves what the source has and the destination takes, within the burst's share
  // and the bound, and counts what reached the destination.
  Next burst(std::uint64_t& count, error_code& error) {
    Next next = run(count, error);
    if (next != Next::write) {
      release();
    }
    return next;
  }

 private:
  Next run(std::uint64_t& count, error_code& error) {
    if (auto flushed = flush(count, error); flushed) {
      return *flushed;
    }
    for (Budget budget;;) {
      if (left_ == 0) {
        return Next::done;
      }
      std::size_t want = 0;
      ssize_t n = 0;
#ifdef __linux__
      if (splice_ && !buffer_ && (pipe_ || (pipe_.emplace(), pipe_->pipe))) {
        // The pipe is empty here, so "try again" can only mean the socket has nothing to read.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(pipe_size, left_));
        n = ::splice(in_, nullptr, pipe_->pipe->write.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else
#endif
      {
        pipe_.reset();
        if (!buffer_) {
          buffer_.emplace();
          if (!buffer_->buffer || !*buffer_->buffer) {
            error = make_error_code(boost::system::errc::not_enough_memory);
            return Next::failed;
          }
        }
        want = static_cast<std::size_t>(std::min<std::uint64_t>(pooled_buffer_size, left_));
        n = ::recv(in_, buffer_->buffer->get(), want, MSG_DONTWAIT);
      }
      if (n == 0) {
        return Next::closed;
      }
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Next::read;
        }
        error = last_error();
        return Next::failed;
      }
      left_ -= static_cast<std::uint64_t>(n);
      pending_ = static_cast<std::size_t>(n);
      sent_ = 0;
      if (pipe_) {
        pipe_->held = pending_;
      }
      if (auto flushed = flush(count, error); flushed) {
        return *flushed;
      }
      if (left_ == 0) {
        return Next::done;
      }
      // A short read took all there was: waiting costs less than asking again.
      if (static_cast<std::size_t>(n) < want) {
        return Next::read;
      }
      if (!budget.spend(static_cast<std::size_t>(n))) {
        return Next::yield;
      }
    }
  }

  // Passes on the bytes on their way: nothing once all went, else how the burst ends.
  std::optional<Next> flush(std::uint64_t& count, error_code& error) {
    while (sent_ < pending_) {
      ssize_t m = 0;
#ifdef __linux__
      if (pipe_) {
        m = ::splice(pipe_->pipe->read.get(), nullptr, out_, nullptr, pending_ - sent_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else
#endif
      {
        m = ::send(out_, buffer_->buffer->get() + sent_, pending_ - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (m > 0) {
        sent_ += static_cast<std::size_t>(m);
        count += static_cast<std::uint64_t>(m);
        if (pipe_) {
          pipe_->held = pending_ - sent_;
        }
        continue;
      }
      if (m < 0 && errno == EINTR) {
        continue;
      }
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Next::write;
      }
      error = m == 0 ? make_error_code(boost::system::errc::io_error) : last_error();
      return Next::failed;
    }
    pending_ = 0;
    sent_ = 0;
    return std::nullopt;
  }

  // Gives back the pipe and the buffer (a pipe that still holds bytes is closed instead).
  void release() noexcept {
    pipe_.reset();
    buffer_.reset();
  }

  int in_;
  int out_;
  bool splice_;
  std::uint64_t left_;
  std::optional<PipeLease> pipe_;
  std::optional<BufferLease> buffer_;
  std::size_t pending_ = 0;  // bytes in the pipe or buffer, of which `sent_` reached the destination
  std::size_t sent_ = 0;
};

// Both directions between two sockets, which it owns, without a coroutine of their own: each
// direction is a wait on a socket whose completion runs its next burst. It ends once both
// directions ended, or at the first failure, which stops the other direction. Awaited, it
// completes its waiter then, and cancelling the waiter stops it; detached, it is a member of a
// task set, whose cancellation stops it. Only the pending waits hold it, so that a runtime that
// shuts down while they wait destroys it, and its sockets and waiter with it.
class SocketRelay : public std::enable_shared_from_this<SocketRelay> {
 public:
  using Waiter = asio::any_completion_handler<void(error_code, RelayCounts)>;

  SocketRelay(tcp::socket client, tcp::socket upstream, RelayCounts counts, bool splice)
      : sockets_{std::move(client), std::move(upstream)},
        counts_(counts),
        movers_{SocketMover(sockets_[0].native_handle(), sockets_[1].native_handle(), splice, unbounded),
                SocketMover(sockets_[1].native_handle(), sockets_[0].native_handle(), splice, unbounded)} {}

  // Runs on `executor`, the waiter's, and completes the waiter there.
  void start(asio::any_io_executor executor, Waiter waiter) {
    executor_ = std::move(executor);
    waiter_.emplace(std::move(waiter));
    // The erased handler's own slot, which the task's feeds.
    run(asio::get_associated_cancellation_slot(*waiter_));
  }

  // Runs on `executor`, for which `member` was made.
  void start(asio::any_io_executor executor, runtime::TaskSet::Member member) {
    executor_ = std::move(executor);
    member_.emplace(std::move(member));
    run(member_->slot());
  }

 private:
  static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

  void run(asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->stop(asio::error::operation_aborted);
        }
      });
    }
    wait(0, Next::read);
    wait(1, Next::read);
  }

  // Direction 0 reads the client and writes upstream; direction 1 the other way.
  tcp::socket& source(std::size_t which) noexcept { return sockets_[which]; }
  tcp::socket& destination(std::size_t which) noexcept { return sockets_[1 - which]; }
  std::uint64_t& count(std::size_t which) noexcept { return which == 0 ? counts_.to_upstream : counts_.to_client; }

  void wait(std::size_t which, Next next) {
    auto resume = asio::bind_executor(executor_, [self = shared_from_this(), which](error_code ec) {
      self->resume(which, ec);
    });
    switch (next) {
      case Next::read:
        source(which).async_wait(tcp::socket::wait_read, std::move(resume));
        return;
      case Next::write:
        destination(which).async_wait(tcp::socket::wait_write, std::move(resume));
        return;
      default:
        asio::post(executor_, [resume = std::move(resume)]() mutable { resume(error_code()); });
        return;
    }
  }

  void resume(std::size_t which, error_code ec) {
    if (!ec && stopped_) {
      ec = asio::error::operation_aborted;
    }
    if (ec) {
      end(which, ec);
      return;
    }
    error_code error;
    const Next next = movers_[which].burst(count(which), error);
    switch (next) {
      case Next::closed:
      case Next::done:
        end(which, shutdown_sending(destination(which).native_handle()));
        return;
      case Next::failed:
        end(which, error);
        return;
      default:
        wait(which, next);
        return;
    }
  }

  // Ends the directions still running: their waits end with operation_aborted.
  void stop(const error_code& reason) {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    if (!error_) {
      error_ = reason;
    }
    error_code ignored;
    sockets_[0].cancel(ignored);
    sockets_[1].cancel(ignored);
  }

  // Once both directions ended, the relay goes with the last wait's handler: its sockets close
  // and a member leaves its set.
  void end(std::size_t which, const error_code& error) {
    ended_[which] = true;
    if (error && !stopped_) {
      stop(error);  // the first failure is the relay's
    }
    if (!ended_[0] || !ended_[1] || !waiter_) {
      return;
    }
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    asio::get_associated_cancellation_slot(waiter).clear();
    asio::post(executor_, [waiter = std::move(waiter), result = error_, counts = counts_]() mutable {
      std::move(waiter)(result, counts);
    });
  }

  // First, so that it goes last: the set is left once the sockets are closed.
  std::optional<runtime::TaskSet::Member> member_;
  std::array<tcp::socket, 2> sockets_;
  RelayCounts counts_;
  std::array<SocketMover, 2> movers_;
  std::array<bool, 2> ended_{};
  bool stopped_ = false;
  error_code error_;
  asio::any_io_executor executor_;
  std::optional<Waiter> waiter_;
};

struct StartRelay {
  template <class Handler>
  void operator()(Handler handler, tcp::socket* client, tcp::socket* upstream, RelayCounts counts, bool splice) const {
    // The task's executor, on which both directions run and complete, as the task would.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    std::make_shared<SocketRelay>(std::move(*client), std::move(*upstream), counts, splice)
        ->start(std::move(executor), std::move(handler));
  }
};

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

namespace detail {

asio::awaitable<error_code> move_body(tcp::socket& from, tcp::socket& to, std::optional<std::uint64_t> bytes,
                                      bool splice) {
  SocketMover mover(from.native_handle(), to.native_handle(), splice,
                    bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    error_code error;
    std::uint64_t moved = 0;
    switch (mover.burst(moved, error)) {
      case Next::done:
        co_return error_code();
      case Next::closed:
        co_return bytes ? error_code(asio::error::eof) : error_code();
      case Next::failed:
        co_return error;
      case Next::read:
        if (auto [ec] = co_await from.async_wait(tcp::socket::wait_read, runtime::use_tuple); ec) {
          co_return ec;
        }
        break;
      case Next::write:
        if (auto [ec] = co_await to.async_wait(tcp::socket::wait_write, runtime::use_tuple); ec) {
          co_return ec;
        }
        break;
      case Next::yield:
        co_await asio::post(executor, asio::use_awaitable);
        break;
    }
  }
}

}  // namespace detail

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
  if (client_socket == nullptr || upstream_socket == nullptr) {
    auto relaying = runtime::run_both(copy_between(*client.stream, upstream, counts.to_upstream),
                                      copy_between(upstream, *client.stream, counts.to_client));
    if (const error_code ended = co_await std::move(relaying); ended) {
      co_return ended;
    }
    co_return counts;
  }
  // Two sockets: the relay takes them over.
  if (options.tunnels) {
    const auto executor = co_await asio::this_coro::executor;
    if (auto member = options.tunnels->join(executor)) {
      std::make_shared<SocketRelay>(std::move(*client_socket), std::move(*upstream_socket), counts, options.splice)
          ->start(executor, std::move(*member));
    }  // else the set is closed, and both connections end with the task
    co_return counts;
  }
  auto relaying = asio::async_initiate<const decltype(runtime::use_tuple)&, void(error_code, RelayCounts)>(
      StartRelay{}, runtime::use_tuple, client_socket, upstream_socket, counts, options.splice);
  auto [ended, relayed] = co_await std::move(relaying);
  if (ended) {
    co_return ended;
  }
  co_return relayed;
}

}  // namespace lanternquill::proxy
