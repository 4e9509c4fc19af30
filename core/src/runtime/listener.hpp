// The one accept loop: a listening socket registered with the runtime, handing out each accepted
// connection as an owning descriptor. Used by the control socket, the re-open socket and the
// proxy listeners alike, for Unix-domain and TCP sockets.
#pragma once

#include "os/os.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace lanternquill::runtime {

/// The `accept4(2)` a listener calls: the new descriptor, or -1 with errno set. Tests hand in
/// one that fails.
using AcceptCall = std::function<int(int listening, int flags)>;

/// Whether the descriptor numbered `number` lies within `reserve` descriptor numbers below the
/// process's limit (RLIMIT_NOFILE, soft): such a number leaves the process fewer than `reserve`
/// free ones. Never when `reserve` is 0 or the process has no limit. The limit is read once and
/// kept; it is read again only when a number comes within the reserve of the kept one (so a
/// raised limit is seen then), or after `descriptor_limit_changed`.
bool within_descriptor_reserve(int number, std::size_t reserve) noexcept;

/// Makes the next `within_descriptor_reserve` read the limit afresh: call it after lowering
/// RLIMIT_NOFILE (setrlimit) in this process.
void descriptor_limit_changed() noexcept;

/// How a listener accepts.
struct AcceptOptions {
  /// How long `accept` waits before it tries again when the process is short of descriptors or
  /// memory, or an accept failed otherwise.
  std::chrono::milliseconds pause = std::chrono::milliseconds(100);
  AcceptCall accept;  // empty: the system's
  /// When not 0: no connection is accepted while fewer than this many descriptor numbers are
  /// free below the process's limit (RLIMIT_NOFILE, soft). The listener leaves its connections
  /// queued and looks again every `pause`, so that the rest of the process still gets the
  /// descriptors it needs. Checked cheaply: only once an accepted connection's descriptor number
  /// came within the reserve.
  std::size_t descriptor_reserve = 0;
};

/// A listening socket on one executor. Not thread-safe: one task accepts.
class Listener {
 public:
  /// Takes over `fd`, a listening, non-blocking socket, and registers it with `executor`'s
  /// context. The socket is closed when the listener is destroyed.
  static Result<Listener> make(const boost::asio::any_io_executor& executor, os::Fd fd, AcceptOptions options = {});

  /// The next connection, close-on-exec and non-blocking. Interrupted and aborted accepts are
  /// retried at once. When the process is out of descriptors or memory, or an accept fails
  /// otherwise, or the descriptor reserve is reached, it pauses before trying again (the waiting
  /// connection stays queued) instead of spinning. Cancellable: throws operation_aborted.
  boost::asio::awaitable<os::Fd> accept();

  [[nodiscard]] int native_handle() { return socket_.native_handle(); }
  [[nodiscard]] boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }

 private:
  Listener(boost::asio::posix::stream_descriptor socket, AcceptOptions options)
      : socket_(std::move(socket)), options_(std::move(options)) {}

  // Whether the descriptor the next accept would get lies outside the reserve.
  [[nodiscard]] bool room_to_accept() noexcept;

  boost::asio::posix::stream_descriptor socket_;
  AcceptOptions options_;
  bool crowded_ = false;  // the last connection's descriptor came within the reserve
};

}  // namespace lanternquill::runtime
