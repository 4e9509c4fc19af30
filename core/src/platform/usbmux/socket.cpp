/*
 * Moving a Socket hands its descriptor over and sets the source to -1, so exactly one object
 * closes it; connect builds the Unix address, sets both time limits, then connects.
 */
#include "platform/usbmux/socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace lanternquill::platform::usbmux {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<Socket> Socket::connect(const std::filesystem::path& path,
                               std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating zero, so a path as long as the buffer is refused; the
  // memcpy below copies that zero too.
  if (text.size() >= sizeof address.sun_path) {
    return Error::text("the socket path " + text + " is too long");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd_ < 0) {
    return Error::os();
  }
  timeval timeout{};
  // For example, a limit of 2500 ms gives 2 seconds and 500000 microseconds.
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  if (::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    // Returning here destroys `socket`, which closes the descriptor.
    return Error::os();
  }
  // The C API takes the generic address type; sockaddr_un is laid out to be used through it.
  if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error::os();
  }
  return socket;
}

}  // namespace lanternquill::platform::usbmux
