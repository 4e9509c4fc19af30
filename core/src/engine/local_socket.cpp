// Unix-domain stream sockets with O_CLOEXEC from the start: addresses, listening, accepting and
// the peer's user.
#include "engine/engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace lanternquill::engine {

namespace {

using Protocol = asio::local::stream_protocol;

const sockaddr* raw(const LocalAddress& address) { return reinterpret_cast<const sockaddr*>(&address.address); }

}  // namespace

Result<LocalAddress> local_address(std::string_view name) {
  LocalAddress local;
  local.address.sun_family = AF_UNIX;
  // A path needs room for its NUL; an abstract name (leading NUL) is counted exactly.
  const bool abstract = !name.empty() && name.front() == '\0';
  if (name.size() + (abstract ? 0 : 1) > sizeof local.address.sun_path) {
    return Error::os(ENAMETOOLONG);
  }
  std::memcpy(local.address.sun_path, name.data(), name.size());
  local.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return local;
}

bool someone_listens(const LocalAddress& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    return false;
  }
  int connected = -1;
  do {
    connected = ::connect(probe.get(), raw(address), address.size);
  } while (connected != 0 && errno == EINTR);
  return connected == 0;
}

Result<ControlAcceptor> listen_local(const LocalAddress& address, const asio::any_io_executor& executor) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid() || ::bind(listener.get(), raw(address), address.size) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return Error::os();
  }
  ControlAcceptor acceptor(executor);
  boost::system::error_code failed;
  acceptor.assign(Protocol(), listener.get(), failed);
  if (failed) {
    return Error::from(failed);
  }
  listener.release();
  return acceptor;
}

asio::awaitable<ControlSocket> accept_local(ControlAcceptor& acceptor) {
  for (;;) {
    auto [waited] = co_await acceptor.async_wait(ControlAcceptor::wait_read, runtime::use_tuple);
    if (waited == asio::error::operation_aborted) {
      throw boost::system::system_error(waited);
    }
    // By hand, because accept4 gives the connection O_CLOEXEC from the start.
    int fd = -1;
    do {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        // Out of descriptors or memory: let the rest of the process breathe before retrying.
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    ControlSocket socket(acceptor.get_executor());
    boost::system::error_code failed;
    socket.assign(Protocol(), fd, failed);
    if (failed) {
      ::close(fd);
      continue;
    }
    co_return socket;
  }
}

bool same_user(ControlSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof peer && peer.uid == ::geteuid();
}

}  // namespace lanternquill::engine
