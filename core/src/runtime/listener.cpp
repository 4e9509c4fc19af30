#include "runtime/listener.hpp"

#include "runtime/async.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lanternquill::runtime {

Result<Listener> Listener::make(const asio::any_io_executor& executor, os::Fd fd, AcceptOptions options) {
  asio::posix::stream_descriptor socket(executor);
  boost::system::error_code failed;
  socket.assign(fd.get(), failed);
  if (failed) {
    return Error::from(failed);
  }
  fd.release();  // the descriptor object owns it now
  return Listener(std::move(socket), std::move(options));
}

namespace {

// The soft RLIMIT_NOFILE as last read; 0 until it is read (or when it could not be).
std::atomic<rlim_t> kept_descriptor_limit{0};

rlim_t read_descriptor_limit() noexcept {
  rlimit limit{};
  const rlim_t read = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
  kept_descriptor_limit.store(read, std::memory_order_relaxed);
  return read;
}

}  // namespace

bool within_descriptor_reserve(int number, std::size_t reserve) noexcept {
  if (reserve == 0) {
    return false;
  }
  const auto needed = static_cast<rlim_t>(number) + reserve;
  rlim_t limit = kept_descriptor_limit.load(std::memory_order_relaxed);
  if (limit == 0 || needed >= limit) {
    limit = read_descriptor_limit();  // first use, or near the kept limit: it may have been raised since
  }
  return limit != 0 && limit != RLIM_INFINITY && needed >= limit;
}

void descriptor_limit_changed() noexcept { kept_descriptor_limit.store(0, std::memory_order_relaxed); }

bool Listener::room_to_accept() noexcept {
  // Descriptors take the lowest free number: a copy of one shows the number the next one gets.
  const int probe = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  ::close(probe);
  return !within_descriptor_reserve(probe, options_.descriptor_reserve);
}

asio::awaitable<os::Fd> Listener::accept() {
  for (;;) {
    if (crowded_) {
      if (!room_to_accept()) {
        co_await sleep_for(options_.pause);
        continue;
      }
      crowded_ = false;
    }
    // By hand, so that the connection is close-on-exec from the start.
    const int listening = socket_.native_handle();
    constexpr int flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    os::Fd connection(options_.accept ? options_.accept(listening, flags)
                                      : ::accept4(listening, nullptr, nullptr, flags));
    if (connection.valid()) {
      crowded_ = within_descriptor_reserve(connection.get(), options_.descriptor_reserve);
      co_return connection;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [waited] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
      if (waited == asio::error::operation_aborted) {
        throw boost::system::system_error(waited);
      }
      if (!waited) {
        continue;
      }
    }
    // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a failure of its own: the
    // socket stays readable, so let the rest of the process breathe instead of spinning.
    co_await sleep_for(options_.pause);
  }
}

}  // namespace lanternquill::runtime
