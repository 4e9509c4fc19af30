/*
 * Implements the scripted fake usbmuxd: a listening Unix socket and one server thread. The thread
 * accepts connections one at a time, runs the matching script's read, send, trickle and close
 * steps on each, and keeps one Connection record per accepted client. Read steps parse the usbmuxd
 * 16-byte little-endian header or the lockdownd 4-byte big-endian length to learn how many more
 * bytes to take. A pipe wakes the thread when finish() is called; finish() joins it and returns
 * the records. The destructor calls finish() before closing the descriptors and removing the
 * socket file.
 */
#include "platform/fake_usbmuxd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace lanternquill::testing {
namespace {

// Four bytes, lowest byte first: le32(16) is 10 00 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// Reads up to `size` bytes into `out`; false when the peer closed or failed first.
bool read_exact(int fd, std::size_t size, std::string& out) {
  while (size > 0) {
    char buffer[4096];
    // Asks for no more than what is still missing, so bytes of the next frame stay in the socket
    // for the next step.
    const ssize_t got = ::recv(fd, buffer, std::min(size, sizeof buffer), 0);
    // 0 means the peer closed; a negative value is an error, including the receive timeout that
    // serve sets. Bytes read before that stay in out.
    if (got <= 0) {
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Combines four bytes starting at `at`, most significant first. For little-endian input it walks
// from at+3 down to at, so 10 00 00 00 read as little-endian gives 16.
std::uint32_t number(const std::string& bytes, std::size_t at, bool little) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(bytes[at + (little ? 3 - i : i)]);
  }
  return v;
}

// Waits until the client has read everything sent so far, so the next piece arrives apart.
void wait_until_read(int fd) {
  // SIOCOUTQ reports how many sent bytes the client has not yet read. The 5-second deadline ends
  // the wait if the client never reads, and an ioctl failure ends it at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int unread = 0;
  while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

}  // namespace

std::string usbmux_frame(const std::string& payload) {
  // The length field counts the 16-byte header too, so a 100-byte payload gets a length of 116.
  return le32(static_cast<std::uint32_t>(payload.size() + 16)) + le32(1) + le32(8) + le32(1) +
         payload;
}

std::string lockdown_frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Unlike the usbmux header, this length covers only the payload, not its own 4 bytes.
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

FakeUsbmuxd::FakeUsbmuxd(std::filesystem::path socket_path,
                         std::vector<std::vector<Step>> scripts)
    : path_(std::move(socket_path)), scripts_(std::move(scripts)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte of sun_path stays zero from `address{}`, so an over-long path is cut short but
  // is still terminated.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake usbmuxd: cannot listen on " + path_.string());
  }
  // The thread starts last, only once the listening socket and the stop pipe exist.
  thread_ = std::thread([this] { serve(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
  finish();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  std::filesystem::remove(path_);
}

std::vector<Connection> FakeUsbmuxd::finish() {
  // finished_ makes repeated calls, and the one from the destructor, join only once. connections_
  // is read only after the join, once the thread has stopped writing to it.
  if (!finished_) {
    finished_ = true;
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
  }
  return connections_;
}

void FakeUsbmuxd::serve() {
  // The previous connection is kept open until the next accept, so its record can tell whether the
  // client had closed it by then.
  int previous = -1;
  bool previous_closed = false;
  for (const auto& script : scripts_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Stop is only noticed while waiting for a connection, so a script already running always
    // reaches its end first.
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
      break;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      break;
    }
    Connection record;
    if (previous >= 0) {
      char byte = 0;
      // A non-blocking recv returning 0 means the client closed; data, or nothing yet to read,
      // counts as still open. A connection the fake closed itself also counts as closed.
      record.previous_closed = previous_closed || ::recv(previous, &byte, 1, MSG_DONTWAIT) == 0;
      ::close(previous);
    }
    // A client that stops talking must not hold the fake forever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool closed = false;
    run(fd, script, record, closed);
    connections_.push_back(std::move(record));
    // A script that ends without a close step leaves fd open, to be checked and closed at the next
    // accept.
    previous = closed ? -1 : fd;
    previous_closed = closed;
  }
  if (previous >= 0) {
    ::close(previous);
  }
}

void FakeUsbmuxd::run(int fd, const std::vector<Step>& script, Connection& record, bool& closed) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::read_usbmux:
      case Step::Kind::read_lockdown: {
        const bool usbmux = step.kind == Step::Kind::read_usbmux;
        std::string frame;
        const std::size_t header = usbmux ? 16 : 4;
        // Even a short or empty header is recorded before the script ends.
        if (!read_exact(fd, header, frame)) {
          record.frames.push_back(frame);
          return;
        }
        const std::uint32_t length = number(frame, 0, usbmux);
        // For usbmux the length includes the header, so 116 leaves 100 to read and any length of
        // 16 or less reads nothing more. For lockdown the length is the payload alone.
        const std::size_t rest = usbmux ? (length > 16 ? length - 16 : 0) : length;
        const bool complete = read_exact(fd, rest, frame);
        record.frames.push_back(frame);
        if (!complete) {
          return;
        }
        break;
      }
      case Step::Kind::send:
        // Each piece after the first waits until the client has drained the ones before it, so the
        // client receives the pieces in separate reads.
        for (std::size_t i = 0; i < step.pieces.size(); ++i) {
          if (i > 0) {
            wait_until_read(fd);
          }
          (void)::send(fd, step.pieces[i].data(), step.pieces[i].size(), MSG_NOSIGNAL);
        }
        break;
      case Step::Kind::trickle:
        // Only the first piece is trickled; the first failed send ends the step.
        for (const char byte : step.pieces.front()) {
          if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            break;
          }
          std::this_thread::sleep_for(step.pause);
        }
        break;
      case Step::Kind::close:
        ::close(fd);
        closed = true;
        return;
    }
  }
}

}  // namespace lanternquill::testing
