/*
 * Opens a TCP connection to a host through the phone's network interface. dial_upstream asks the
 * provider for the current upstream and finds its interface index, through InterfaceCache when the
 * options carry one. It then resolves names through that interface and filters out private and
 * loopback destinations. Each remaining address goes to connect_through, which binds a fresh
 * non-blocking socket to the interface and waits for its handshake within a time limit. A cached
 * index that fails a lookup or a bind is forgotten and looked up once more. After DNS the provider
 * is asked again, so a link that changed meanwhile is reported rather than used.
 */
#include "proxy/dial.hpp"

#include "os/os.hpp"
#include "proxy/detail/address.hpp"
#include "proxy/detail/executor.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace lanternquill::proxy {

// Boost's result type finds this hook by argument-dependent lookup when value() is taken from a
// result holding an UpstreamError. It throws ErrorException with the error's message only, not its
// kind.
void throw_exception_from_error(const UpstreamError& error, const boost::source_location&) {
  throw ErrorException(Error::text(error.message));
}

// Finds the record for a name, or appends one with index 0 and no loopback answer yet. Callers
// hold mutex_ around this call and around every use of the returned reference.
InterfaceCache::Entry& InterfaceCache::entry(std::string_view name) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) { return e.name == name; });
  if (found == entries_.end()) {
    found = entries_.insert(entries_.end(), Entry{std::string(name), 0, std::nullopt});
  }
  return *found;
}

// Index 0 means unknown: it is never returned from the cache or stored, so a failed lookup is
// repeated on the next call. Two callers may both look up the same name, and each stores what it
// found.
std::uint32_t InterfaceCache::index(std::string_view name, const InterfaceIndex& lookup) {
  {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t kept = entry(name).index; kept != 0) {
      return kept;
    }
  }
  const std::uint32_t found = lookup(name);  // not under the lock: a system call
  if (found != 0) {
    std::lock_guard lock(mutex_);
    entry(name).index = found;
  }
  return found;
}

// Unlike index, a false answer is cached too. An empty test counts as not loopback and is cached
// that way, so only forget makes it ask again.
bool InterfaceCache::loopback(std::string_view name, const InterfaceIsLoopback& test) {
  {
    std::lock_guard lock(mutex_);
    if (const auto kept = entry(name).loopback) {
      return *kept;
    }
  }
  const bool found = test && test(name);
  std::lock_guard lock(mutex_);
  entry(name).loopback = found;
  return found;
}

// Drops the name's record, so the next index or loopback call asks the system afresh.
void InterfaceCache::forget(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [name](const Entry& e) { return e.name == name; });
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

UpstreamError no_link(const Upstream& upstream) {
  return {UpstreamError::NoLink, upstream.name + " has no Personal Hotspot link: " + upstream.advice};
}

UpstreamError unreachable(std::string message) { return {UpstreamError::Unreachable, std::move(message)}; }

// Fills a sockaddr of the address's family, with the port in network order, and calls connect once
// on the non-blocking socket. Success covers both an immediate connection and EINPROGRESS, which
// in_progress tells apart. Any other errno becomes the error.
Result<void> connect_now(int fd, const IpAddress& address, std::uint16_t port, bool& in_progress) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&storage, &v6, sizeof v6);
    length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
    length = sizeof v4;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    in_progress = false;
    return {};
  }
  if (errno == EINPROGRESS) {
    in_progress = true;
    return {};
  }
  return Error::os();
}

// Where a connect in progress stands, in one call where the system tells: over loopback and
// other fast links the handshake is often over by now. `ended` (connected or failed): SO_ERROR
// tells which.
enum class Handshake : std::uint8_t { pending, established, ended };

// On Linux, TCP_INFO reads the connection state. SYN_SENT is still pending and ESTABLISHED is
// done; any other state means the attempt ended and SO_ERROR must say how. Elsewhere, or if that
// call fails, a zero-timeout poll for writability is used instead, where writable means ended
// either way.
Handshake handshake_of(int fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
    if (info.tcpi_state == TCP_SYN_SENT) {
      return Handshake::pending;
    }
    return info.tcpi_state == TCP_ESTABLISHED ? Handshake::established : Handshake::ended;
  }
#endif
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1 ? Handshake::ended : Handshake::pending;
}

// SO_ERROR holds the outcome of the non-blocking connect: 0 when connected, otherwise the errno of
// the failure.
Result<void> connect_outcome(int fd) {
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return Error::os();
  }
  if (failure != 0) {
    return Error::os(failure);
  }
  return {};
}

// One attempt: a socket of the address's family, non-blocking, bound to the interface, then
// connected within the limit. `unbound` tells a failure to bind to the interface.
asio::awaitable<Result<TcpStream>> connect_through(IpAddress address, std::uint16_t port, std::string interface,
                                                   std::uint32_t index, std::chrono::milliseconds limit,
                                                   std::size_t reserve, InterfaceBinder bind, bool& unbound) {
  // Reset first, so the caller never mistakes an earlier failure for a bind failure.
  unbound = false;
  auto made = os::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
  if (!made) {
    co_return made.error();
  }
  os::Fd owned = std::move(*made);
  // A descriptor that falls within the reserve is refused with EMFILE before anything else is done
  // with it.
  if (runtime::within_descriptor_reserve(owned.get(), reserve)) {
    co_return Error::os(EMFILE);  // the last descriptors are the rest of the process's
  }
  // The bind comes before connect, so the handshake itself leaves through the phone's interface.
  // Only this failure sets unbound, which tells the caller to retry with a fresh index.
  if (auto bound = bind(owned.get(), interface, index, address.v6); !bound) {
    unbound = true;
    co_return bound.error();
  }
  const int one = 1;
  ::setsockopt(owned.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // relayed bytes go on at once
  bool in_progress = false;
  if (auto started = connect_now(owned.get(), address, port, in_progress); !started) {
    co_return started.error();
  }

  // The socket is registered on the executor beneath any strand, while the expiry below uses the
  // coroutine's own executor.
  const auto current = co_await asio::this_coro::executor;
  const auto executor = io_executor_of(current);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // The descriptor stays in owned until assign succeeds. Only then is it released, so from here on
  // the socket alone holds it.
  socket.assign(address.v6 ? tcp::v6() : tcp::v4(), owned.get(), ec);
  if (ec) {
    co_return Error::from(ec);
  }
  const int fd = owned.release();

  if (in_progress) {
    // A handshake that is over already needs no timer.
    const Handshake handshake = handshake_of(fd);
    if (handshake == Handshake::pending) {
      // The limit closes the socket, which ends the wait.
      const runtime::Expiry expiry(current, limit, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
      });
      // On timeout the expiry closes the socket, which ends this wait with an error. expired() is
      // checked first, so that case reports "timed out" instead of the error from the close.
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, runtime::use_tuple);
      if (expiry.expired()) {
        co_return Error::text("timed out");
      }
      if (waited) {
        co_return Error::from(waited);
      }
    }
    // An ended handshake, or a pending one whose socket became writable, is checked through
    // SO_ERROR. Only a handshake already seen as established skips this check.
    if (handshake != Handshake::established) {
      if (auto outcome = connect_outcome(fd); !outcome) {
        co_return outcome.error();
      }
    }
  }
  co_return TcpStream(std::move(socket));
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104: addresses of this machine, whatever the interface.
bool is_loopback(const IpAddress& address) noexcept {
  const auto& b = address.bytes;
  if (!address.v6) {
    return b[0] == 127;
  }
  constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(mapped.begin(), mapped.end(), b.begin())) {
    return b[12] == 127;
  }
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

// Uses the cache when the options carry one; otherwise it calls interface_index directly every
// time.
std::uint32_t index_of(const DialOptions& options, std::string_view interface) {
  return options.interfaces ? options.interfaces->index(interface, options.interface_index)
                            : options.interface_index(interface);
}

// Without a cache, a missing is_loopback function counts as not loopback.
bool is_loopback_interface(const DialOptions& options, std::string_view interface) {
  if (options.interfaces) {
    return options.interfaces->loopback(interface, options.is_loopback);
  }
  return options.is_loopback && options.is_loopback(interface);
}

UpstreamError cannot_connect(const std::string& host, std::uint16_t port, const Upstream& upstream,
                             const std::string& interface, const std::string& why) {
  return unreachable("cannot connect to " + host + ":" + std::to_string(port) + " through " + upstream.name + " (" +
                     interface + "): " + why);
}

}  // namespace

asio::awaitable<DialResult> dial_upstream(std::string host, std::uint16_t port, UpstreamProvider provider,
                                          ConnectionSettings settings, DialOptions options) {
  // All three hooks must be present before anything is dialed: resolve, interface_index and bind.
  if (!options.resolve || !options.interface_index || !options.bind) {
    co_return unreachable("this proxy was set up without a way through the phone's interface");
  }
  const Upstream first = provider();
  if (!first.interface) {
    co_return no_link(first);
  }
  const std::string& interface = *first.interface;
  std::uint32_t index = index_of(options, interface);
  // An index of 0 means the interface the upstream names does not exist right now.
  if (index == 0) {
    co_return no_link(first);
  }
  // A kept index may be that of a link gone since (the phone was plugged in again under the same
  // interface name): a lookup or a bind that fails through it is tried once more through the
  // interface's index of now, when that is another one.
  const auto looked_up_again = [&options, &interface, &index] {
    // Without a cache no index was kept, so there is nothing to doubt and no retry.
    if (!options.interfaces) {
      return false;
    }
    // Forgetting first makes index_of ask the system instead of returning the kept value. A new
    // nonzero index replaces index for the retry and for every later attempt, including those on
    // later addresses.
    options.interfaces->forget(interface);
    const std::uint32_t now = index_of(options, interface);
    const bool changed = now != 0 && now != index;
    if (changed) {
      index = now;
    }
    return changed;
  };

  std::vector<IpAddress> addresses;
  // An address literal skips DNS. A name is resolved through the interface with the upstream's
  // resolver, and only IPv4 results come back.
  if (auto literal = IpAddress::parse(host)) {
    addresses.push_back(*literal);
  } else {
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto lookup = options.resolve(host, index, first.resolver);
    Result<std::vector<Ipv4Address>> resolved = co_await std::move(lookup);
    if (!resolved && looked_up_again()) {
      auto again = options.resolve(host, index, first.resolver);
      resolved = co_await std::move(again);
    }
    if (!resolved) {
      co_return unreachable("cannot resolve " + host + " through " + first.name + ": " + resolved.error().message());
    }
    // The provider is asked again after the lookup. A missing or different interface, or a new
    // index under the same name, means the answers came over a link that is gone, so the dial
    // stops instead of connecting through another.
    const Upstream second = provider();
    if (!second.interface || *second.interface != interface || index_of(options, interface) != index) {
      co_return unreachable(first.name + "'s link changed during the DNS lookup of " + host + "; try again");
    }
    for (const Ipv4Address& address : *resolved) {
      addresses.push_back(IpAddress::from(address));
    }
  }

  // The snapshot of local networks is taken anew for each dial. A name that resolves only to
  // addresses such as 10.x and 192.168.x loses them all and gets the Private error.
  if (settings.block_private) {
    const LocalNetworks local = LocalNetworks::current(interface);
    std::erase_if(addresses, [&](const IpAddress& address) { return is_refused(address, local); });
    if (addresses.empty()) {
      co_return UpstreamError{UpstreamError::Private, host + " is a private or local address"};
    }
  }

  // A loopback address through the phone's link would only send handshakes out of it that
  // nothing answers: such addresses go, unless the interface is a loopback one itself.
  if (std::any_of(addresses.begin(), addresses.end(), is_loopback) && !is_loopback_interface(options, interface)) {
    // Removal runs only when a loopback address is present and the interface is not itself a
    // loopback one. If nothing is left, the dial fails with ENETUNREACH's message.
    std::erase_if(addresses, is_loopback);
    if (addresses.empty()) {
      co_return cannot_connect(host, port, first, interface, Error::os(ENETUNREACH).message());
    }
  }

  std::optional<UpstreamError> failure;
  // Addresses are tried in order, each within connect_limit, and the first connection wins. A bind
  // failure through a stale index is retried once on the same address. Each failure replaces the
  // previous one, so the error reported belongs to the last address tried.
  for (const IpAddress& address : addresses) {
    bool unbound = false;
    auto connecting = connect_through(address, port, interface, index, options.connect_limit,
                                      options.descriptor_reserve, options.bind, unbound);
    auto attempt = co_await std::move(connecting);
    if (!attempt && unbound && looked_up_again()) {
      auto again = connect_through(address, port, interface, index, options.connect_limit,
                                   options.descriptor_reserve, options.bind, unbound);
      attempt = co_await std::move(again);
    }
    if (attempt) {
      co_return std::move(*attempt);
    }
    failure = cannot_connect(host, port, first, interface, attempt.error().message());
  }
  // There is no failure only when there were no addresses at all, meaning the lookup returned none
  // while block_private was off.
  if (!failure) {
    co_return unreachable("no address for " + host);
  }
  co_return std::move(*failure);
}

}  // namespace lanternquill::proxy
