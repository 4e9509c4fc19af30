// The system kit: the one owning descriptor, pipes and sockets made close-on-exec, whole-file
// reads, complete writes, the atomic file replacement, Unix-domain stream sockets (address,
// connect within a time limit, listen, the peer's credentials) and the data folder. Plain
// blocking POSIX calls, free of the asynchronous runtime, so that small programs (the companion,
// the hand-over client) use it without pulling in Asio. The asynchronous accept loop on these
// descriptors is the runtime kit's (`runtime::Listener`).
//
// Every descriptor made here is close-on-exec from the start; interrupted calls are retried.
#pragma once

#include "os/error.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lanternquill::os {

/// Calls `call` again while it fails with EINTR; gives its last result.
template <class F>
auto retry(F call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

/// Owns one file descriptor and closes it when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor (if any); the object is empty afterwards.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

/// `open(2)` with O_CLOEXEC added; the operating system's error on failure.
Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// `socket(2)` with SOCK_CLOEXEC added to `type`.
Result<Fd> socket(int domain, int type, int protocol = 0);

/// Both ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

/// `pipe2(2)` with O_CLOEXEC added to `flags` (e.g. O_NONBLOCK).
Result<Pipe> make_pipe(int flags = 0);

inline constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

/// What `read_file` accepts.
struct ReadLimits {
  std::size_t max_bytes = no_limit;  // at most this many bytes are read; the rest is left unread
  bool regular_only = false;         // anything but a regular file (a FIFO, a device) fails
};

/// Reads from `fd` until the end of its stream, or until `max_bytes` were read. A connection
/// reset by its peer ends the stream as well (what arrived before it is kept).
Result<std::string> read_all(int fd, std::size_t max_bytes = no_limit);

/// The file's bytes (the first `max_bytes` of them), without following a FIFO's writer: a
/// non-regular file fails with EINVAL when `regular_only` is set.
Result<std::string> read_file(const std::filesystem::path& path, ReadLimits limits = {});

/// The `write(2)` that `write_all` calls; tests of callers hand in one that fails.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

/// Writes all of `bytes`. `written` counts the bytes that made it, also on failure. A write that
/// takes nothing fails ("failed to write whole buffer"). Sockets are written without SIGPIPE.
Result<void> write_all(int fd, std::string_view bytes, std::size_t& written, const WriteCall& write = {});
Result<void> write_all(int fd, std::string_view bytes);

/// How `write_file_atomic` writes.
struct AtomicWrite {
  mode_t mode = 0600;  // the mode of the new file, set before any byte is written
};

/// Replaces the file at `path` as a whole: the bytes go to "{name}.tmp" beside it (created with
/// `mode`, or cut to zero length and reset to `mode` when left over from an earlier failure), are
/// synced, and the temporary is renamed over `path`; then the folder is synced (best effort).
/// Readers see the old file or the new one, never a part. On failure the final file is left as
/// it was; a temporary left behind is overwritten by the next write. A symbolic link at the
/// temporary's name is not followed. The folder must exist.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWrite how = {});

/// `write_file_atomic` of `folder`/`name` with mode 0600: for secrets and identity files.
Result<void> write_private_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

/// A Unix-domain socket address: a path, or a name in the abstract namespace (leading NUL).
struct UnixAddress {
  sockaddr_un address{};
  socklen_t size = 0;

  [[nodiscard]] const sockaddr* raw() const noexcept;
};

/// The address of `name`; fails with ENAMETOOLONG when it does not fit a socket address.
Result<UnixAddress> unix_address(std::string_view name);

/// A blocking stream socket connected to `address` within `limit`. The same limit is set as the
/// socket's receive and send time limits, so no later read or write blocks longer than that.
/// A listener whose queue is full counts as not answering. ETIMEDOUT when the limit passes.
Result<Fd> connect_unix(const UnixAddress& address, std::chrono::milliseconds limit);

/// Gives the blocking socket `fd` the receive and send time limit `limit`: a read or write that
/// waits longer fails with EAGAIN. A limit of 0 means none.
Result<void> set_time_limits(int fd, std::chrono::milliseconds limit);

/// A listening, non-blocking stream socket bound to `address`.
Result<Fd> listen_unix(const UnixAddress& address);

/// The credentials of the process at the other end of a connected Unix-domain socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<PeerCredentials> peer_credentials(int fd);

/// The home folder: `HOME` when it is set and not empty, else the account's from the user
/// database; nothing when neither names one.
std::optional<std::filesystem::path> home_directory();

/// The data folder: `LANTERNQUILL_HOME` when it is set (even to the empty text), else
/// "Library/Application Support/LanternQuill" in the home folder (`HOME`, else the account's),
/// else "LanternQuill" in the temporary folder. Never fails.
std::filesystem::path default_data_directory();

}  // namespace lanternquill::os
