// A blocking Unix-domain stream socket, opened close-on-exec and closed when destroyed.
#pragma once

#include "os/error.hpp"

#include <chrono>
#include <filesystem>

namespace lanternquill::platform::usbmux {

class Socket {
 public:
  /// Takes over `fd`, a connected stream socket.
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  /// Connects to the socket at `path`. Receive and send time limits of `limit` each are set
  /// before connecting, so a stalled peer cannot hold the caller longer than that per call.
  static Result<Socket> connect(const std::filesystem::path& path,
                                std::chrono::milliseconds limit);

  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int fd_ = -1;
};

}  // namespace lanternquill::platform::usbmux
