// The reply side of a usbmuxd or lockdownd exchange: the first byte chooses which, the rest is
// what the peer sends before closing its side of a socket pair.
#include "os/os.hpp"
#include "platform/usbmux/usbmux.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternquill::platform::usbmux;
  // Small enough to sit in the socket buffer, so no second thread is needed to feed it.
  if (size < 1 || size > 65536) {
    return 0;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  const int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const lanternquill::os::Fd socket(pair[0]);
  const lanternquill::os::Fd peer(pair[1]);
  if (::send(peer.get(), data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
    std::abort();
  }
  ::shutdown(peer.get(), SHUT_WR);
  const lanternquill::platform::plist::Dictionary request{{"MessageType", "ListDevices"}};
  if (data[0] % 2 == 0) {
    (void)usbmux_exchange(socket.get(), request);
  } else {
    (void)lockdown_exchange(socket.get(), request);
  }
  return 0;
}
