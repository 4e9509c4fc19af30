// The upstream dial: one outgoing TCP connection to a client's destination, made through the
// phone's interface only, with names resolved through the same interface.
#pragma once

#include "os/error.hpp"
#include "proxy/stream.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::proxy {

/// How one proxy connection is served.
struct ConnectionSettings {
  std::optional<std::string> password;  // when present, clients authenticate as "lanternquill" with it
  bool block_private = false;           // refuse private and local destinations

  bool operator==(const ConnectionSettings&) const = default;
};

/// Why a dial failed. Its display form is the message alone.
struct UpstreamError {
  enum Kind : std::uint8_t {
    NoLink,       // the phone has no usable link now
    Private,      // every address is private or local, and the settings refuse those
    Unreachable,  // resolution failed, the link changed meanwhile, or no address could be connected
  };

  Kind kind = Unreachable;
  std::string message;

  bool operator==(const UpstreamError&) const = default;
};

// Found by boost::system::result<T, UpstreamError>::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const UpstreamError& error, const boost::source_location& where);

/// Resolves a host name through the interface with the given index, asking `server` when the
/// link names one.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<Ipv4Address>>>(
    std::string host, std::uint32_t index, std::optional<Ipv4Address> server)>;

/// The system's index of the network interface `name`; 0 when there is none.
using InterfaceIndex = std::function<std::uint32_t(std::string_view name)>;

/// Whether the network interface `name` is a loopback one, whose packets never leave this machine.
using InterfaceIsLoopback = std::function<bool(std::string_view name)>;

/// What the dials found of the phones' interfaces, by name: an interface's index changes only
/// with the phone's link, so it is looked up again only once a lookup or a bind through it failed.
/// Thread-safe.
class InterfaceCache {
 public:
  /// The index kept for `name`, else `lookup`'s (kept when not 0).
  std::uint32_t index(std::string_view name, const InterfaceIndex& lookup);
  /// Whether `name` is a loopback interface, as kept, else as `test` (when given) says.
  bool loopback(std::string_view name, const InterfaceIsLoopback& test);
  /// Forgets `name`: something failed through its index, so the link may be another one now.
  void forget(std::string_view name);

 private:
  struct Entry {
    std::string name;
    std::uint32_t index = 0;
    std::optional<bool> loopback;
  };
  Entry& entry(std::string_view name);  // made when missing; under the lock

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

/// Binds the socket `fd` of the given family to the interface (`name`, `index`), so that every
/// packet it sends leaves through that interface; the system's error when it cannot.
using InterfaceBinder = std::function<Result<void>(int fd, std::string_view name, std::uint32_t index, bool ipv6)>;

/// Descriptors kept free for the rest of the process (the control socket, the decision log, the
/// platform's reads): a phone's port stops accepting, and a dial fails at once, this close to the
/// process's limit (RLIMIT_NOFILE, soft).
inline constexpr std::size_t reserved_descriptors = 256;

/// What a dial is given besides its destination: the system facilities for the phone's
/// interface, which the application takes from the platform (tests hand in their own), the
/// connect limit and the descriptor reserve. A dial without all three facilities connects
/// nowhere.
struct DialOptions {
  std::chrono::milliseconds connect_limit = std::chrono::seconds(15);  // per address
  // A socket that would leave fewer descriptors than this free fails at once, as the system does
  // when none are left ("Too many open files"); 0: no reserve.
  std::size_t descriptor_reserve = reserved_descriptors;
  Resolver resolve;
  InterfaceIndex interface_index;
  InterfaceBinder bind;
  InterfaceIsLoopback is_loopback;  // empty: no interface is one
  /// Shared by the dials of the same options; empty: every dial looks the interface up.
  std::shared_ptr<InterfaceCache> interfaces;
};

using DialResult = boost::system::result<TcpStream, UpstreamError>;

/// Connects to `host` (an address literal, or a name resolved through the phone's interface) and
/// `port` through the interface of the provider's `Upstream`; tries each address in turn, each
/// within the connect limit. Never connects to a name, never through another interface. Through
/// an interface that is not a loopback one, loopback addresses are never dialled: with none
/// other the dial fails at once as an unreachable network.
boost::asio::awaitable<DialResult> dial_upstream(std::string host, std::uint16_t port, UpstreamProvider provider,
                                                 ConnectionSettings settings, DialOptions options);

}  // namespace lanternquill::proxy
