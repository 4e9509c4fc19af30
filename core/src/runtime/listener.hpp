// The one accept loop: a listening socket registered with the runtime, handing out each accepted
// connection as an owning descriptor. Used by the control socket, the re-open socket and the
// proxy listeners alike, for Unix-domain and TCP sockets.
#pragma once

#include "os/os.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <functional>

namespace lanternquill::runtime {

/// The `accept4(2)` a listener calls: the new descriptor, or -1 with errno set. Tests hand in
/// one that fails.
using AcceptCall = std::function<int(int listening, int flags)>;

/// How a listener accepts.
struct AcceptOptions {
  /// How long `accept` waits before it tries again when the process is short of descriptors or
  /// memory, or an accept failed otherwise.
  std::chrono::milliseconds pause = std::chrono::milliseconds(100);
  AcceptCall accept;  // empty: the system's
};

/// A listening socket on one executor. Not thread-safe: one task accepts.
class Listener {
 public:
  /// Takes over `fd`, a listening, non-blocking socket, and registers it with `executor`'s
  /// context. The socket is closed when the listener is destroyed.
  static Result<Listener> make(const boost::asio::any_io_executor& executor, os::Fd fd, AcceptOptions options = {});

  /// The next connection, close-on-exec and non-blocking. Interrupted and aborted accepts are
  /// retried at once. When the process is out of descriptors or memory, or an accept fails
  /// otherwise, it pauses before trying again (the waiting connection stays queued) instead of
  /// spinning. Cancellable: throws operation_aborted.
  boost::asio::awaitable<os::Fd> accept();

  [[nodiscard]] int native_handle() { return socket_.native_handle(); }
  [[nodiscard]] boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }

 private:
  Listener(boost::asio::posix::stream_descriptor socket, AcceptOptions options)
      : socket_(std::move(socket)), options_(std::move(options)) {}

  boost::asio::posix::stream_descriptor socket_;
  AcceptOptions options_;
};

}  // namespace lanternquill::runtime
