// The per-phone listener: binds the phone's port on 127.0.0.1, reports every bind attempt,
// retries a failed bind, and serves every accepted client as a task of its own, on the thread
// that accepted it.
#pragma once

#include "proxy/handler.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lanternquill::runtime {
class TaskSet;
}

namespace lanternquill::proxy {

/// What a listener needs of the engine; the engine implements it.
class ListenerHost {
 public:
  virtual ~ListenerHost() = default;
  /// Posts an event to the engine; never waits. Thread-safe.
  virtual void send(Event event) = 0;
  /// The provider of the phone's current `Upstream`.
  virtual UpstreamProvider upstream_provider(const std::string& udid) = 0;
};

/// What a listener can be given besides its phone and port. The defaults are production's, except
/// the dial's system facilities (`serve.dial`), which the application hands in.
struct ListenOptions {
  std::chrono::milliseconds retry_interval = std::chrono::seconds(10);  // after a failed bind
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);  // when out of descriptors or memory
  std::size_t descriptor_reserve = reserved_descriptors;  // accepts stop this close to the limit; 0: never
  /// The `accept4(2)` of the port's sockets; empty: the system's. Tests hand in one that fails.
  std::function<int(int listening, int flags)> accept;
  ServeOptions serve;
  /// Called once the port is bound, with the set that owns the port's connection tasks.
  std::function<void(const runtime::TaskSet&)> on_serving;
};

/// Runs the listener of the phone `udid` on `port` until the task is aborted; never returns.
/// Posts `listenerFailed` after every bind attempt: "port {port} is busy: {error}", or no error
/// once bound. Aborting frees the port at once and ends every open connection of the port; the
/// task itself ends once its sockets and connections are gone, so that waiting for it waits for
/// them.
///
/// Where the system can spread a port's connections over several sockets (Linux, SO_REUSEPORT),
/// each worker thread of the runtime accepts on a socket of its own and serves what it accepted,
/// so that no connection is handed between threads; the port must still be free of other
/// programs' sockets to be bound, and theirs get none of its connections. A connection is taken
/// from the system's queue once its first bytes are in (clients speak first), so that its accept
/// and its first read are one wake-up. The port stops accepting while fewer than
/// `descriptor_reserve` descriptors are left below the process's limit (its connections wait in
/// the queue), so that the rest of the process always has some.
boost::asio::awaitable<void> listen(std::shared_ptr<ListenerHost> host, std::string udid, std::uint16_t port,
                                    ListenOptions options = {});

}  // namespace lanternquill::proxy
