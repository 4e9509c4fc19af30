/*
 * Wraps POSIX calls so that they return Result and hand back Fd values that close their descriptor
 * on reset or reassignment. Every descriptor is opened close-on-exec. Reads and writes loop until
 * the data is done, an atomic write replaces a file through a synced temporary, and Unix-domain
 * sockets are addressed, connected under a time limit and listened on.
 */
#include "os/os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace lanternquill::os {

// A move onto itself does nothing. Otherwise the held descriptor is closed first, and the source
// is left at -1.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // not retried: on Linux the descriptor is gone even when interrupted
    fd_ = -1;
  }
}

Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
  Fd fd(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
  if (!fd.valid()) {
    return Error::os();
  }
  return fd;
}

Result<Fd> socket(int domain, int type, int protocol) {
  Fd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) {
    return Error::os();
  }
  return fd;
}

Result<Pipe> make_pipe(int flags) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) {
    return Error::os();
  }
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// Stops at max_bytes, end of file or a reset connection. A longer source is cut silently, which
// load_or_make_secret uses by asking for one byte more than it needs.
Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - bytes.size());
    const auto count = retry([&] { return ::read(fd, buffer, want); });
    if (count < 0 && errno == ECONNRESET) {
      break;  // a peer that closed with our bytes unread: what it sent before stands
    }
    if (count < 0) {
      return Error::os();
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

Result<std::string> read_file(const std::filesystem::path& path, ReadLimits limits) {
  // Non-blocking, so that opening a FIFO does not wait for a writer before it can be refused.
  auto fd = open(path, O_RDONLY | (limits.regular_only ? O_NONBLOCK : 0));
  if (!fd) {
    return fd.error();
  }
  if (limits.regular_only) {
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) {
      return Error::os();
    }
    // With regular_only set, a directory, FIFO or device is refused with EINVAL.
    if (!S_ISREG(status.st_mode)) {
      return Error::os(EINVAL);
    }
  }
  return read_all(fd->get(), limits.max_bytes);
}

namespace {

ssize_t system_write(int fd, const void* data, std::size_t size) {
  // MSG_NOSIGNAL makes a write to a closed socket fail with EPIPE instead of raising SIGPIPE. A
  // descriptor that is not a socket falls back to write.
  const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) {
    return ::write(fd, data, size);
  }
  return sent;
}

}  // namespace

// written reports progress even when a later call fails. A write of zero bytes ends the loop as an
// error instead of repeating forever.
Result<void> write_all(int fd, std::string_view bytes, std::size_t& written, const WriteCall& write) {
  written = 0;
  while (written < bytes.size()) {
    const char* from = bytes.data() + written;
    const std::size_t size = bytes.size() - written;
    const auto count = retry([&] { return write ? write(fd, from, size) : system_write(fd, from, size); });
    if (count < 0) {
      return Error::os();
    }
    if (count == 0) {
      return Error::text("failed to write whole buffer");
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd, bytes, written);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWrite how) {
  auto temporary = path;
  temporary += ".tmp";
  // O_NOFOLLOW keeps a symlink at the temporary name from being followed.
  auto fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, how.mode);
  if (!fd) {
    return fd.error();
  }
  // A temporary left over from an earlier failure keeps its old mode: reset it before writing.
  if (retry([&] { return ::fchmod(fd->get(), how.mode); }) != 0) {
    return Error::os();
  }
  if (auto wrote = write_all(fd->get(), bytes); !wrote) {
    return wrote.error();
  }
  if (retry([&] { return ::fsync(fd->get()); }) != 0) {
    return Error::os();
  }
  if (::close(fd->release()) != 0 && errno != EINTR) {
    return Error::os();
  }
  // The rename replaces path in one step, so readers see the old bytes or the new, never a mix.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Error::os();
  }
  // The rename itself survives a crash once the folder is synced.
  auto folder = path.parent_path();
  if (auto directory = open(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY)) {
    retry([&] { return ::fsync(directory->get()); });
  }
  return {};
}

Result<void> write_private_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  return write_file_atomic(folder / name, bytes, AtomicWrite{0600});
}

const sockaddr* UnixAddress::raw() const noexcept {
  // The socket calls take the generic address type; sockaddr_un is laid out to be used through it.
  return reinterpret_cast<const sockaddr*>(&address);
}

Result<UnixAddress> unix_address(std::string_view name) {
  UnixAddress unix;
  unix.address.sun_family = AF_UNIX;
  // A path needs room for its NUL; an abstract name (leading NUL) is counted exactly.
  const bool abstract = !name.empty() && name.front() == '\0';
  if (name.size() + (abstract ? 0 : 1) > sizeof unix.address.sun_path) {
    return Error::os(ENAMETOOLONG);
  }
  std::memcpy(unix.address.sun_path, name.data(), name.size());
  // A 10-byte path gives offsetof(sun_path)+11, counting its NUL. The abstract name "\0ab" gives
  // offsetof(sun_path)+3.
  unix.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return unix;
}

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The result is clamped to 0..1,000,000 ms, so it fits the int that poll takes.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

}  // namespace

Result<void> set_time_limits(int fd, std::chrono::milliseconds limit) {
  timeval timeout{};
  // For example, 2500 ms becomes 2 s and 500000 µs.
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::os();
  }
  return {};
}

// The connect is non-blocking so the limit covers it. EAGAIN means a full backlog and is retried
// every 10 ms or less, and EINPROGRESS is awaited with poll and read back from SO_ERROR.
// Afterwards the socket is blocking, and each send and receive gets the same limit.
Result<Fd> connect_unix(const UnixAddress& address, std::chrono::milliseconds limit) {
  limit = std::max(limit, std::chrono::milliseconds(1));  // a zero time limit would mean none
  const auto deadline = Clock::now() + limit;
  auto made = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
  if (!made) {
    return made.error();
  }
  Fd fd = std::move(*made);
  for (;;) {
    if (::connect(fd.get(), address.raw(), address.size) == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      // The listener's queue is full: try again shortly, within the limit.
      if (remaining_ms(deadline) == 0) {
        return Error::os(ETIMEDOUT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, remaining_ms(deadline))));
      continue;
    }
    if (errno != EINPROGRESS) {
      return Error::os();
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = retry([&] { return ::poll(&waiting, 1, remaining_ms(deadline)); });
    if (ready < 0) {
      return Error::os();
    }
    if (ready == 0) {
      return Error::os(ETIMEDOUT);
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
      return Error::os();
    }
    if (failure != 0) {
      return Error::os(failure);
    }
    break;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::os();
  }
  if (auto limited = set_time_limits(fd.get(), limit); !limited) {
    return limited.error();
  }
  return fd;
}

Result<Fd> listen_unix(const UnixAddress& address) {
  auto fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd) {
    return fd.error();
  }
  if (::bind(fd->get(), address.raw(), address.size) != 0 || ::listen(fd->get(), SOMAXCONN) != 0) {
    return Error::os();
  }
  return fd;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A record of any other size gives nullopt.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return std::nullopt;
  }
  return PeerCredentials{peer.pid, peer.uid, peer.gid};
}

}  // namespace lanternquill::os
