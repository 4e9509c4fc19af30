// One relayed connection: the bytes the relay forwards for it reach the phone's proxy through an
// in-memory pipe, served there behind TLS with the tunnel identity, and what the proxy writes
// goes back to the relay in binary frames, ended by "end" (or "reset" when the bridge failed).
#pragma once

#include "proxy/proxy.hpp"
#include "runtime/runtime.hpp"
#include "state/model.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace lanternquill::tunnel {

/// One relayed connection as its messages to the relay know it. The session drops it when it
/// gives the connection up (a reset either way, or the relay opening its id again); the writer
/// then skips what the connection still has queued, so that nothing of it goes out after its
/// reset or under the id of a newer connection. Shared by the session (which sets it), the
/// bridge and the bridge's messages (which the writer tests).
struct ConnectionMark {
  std::atomic<bool> dropped{false};
};

/// The bytes of one queued message, counted in a total of its queue until the message is gone
/// (sent, or dropped with the queue). Move-only.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<std::atomic<std::size_t>> total, std::size_t bytes) noexcept
      : total_(std::move(total)), bytes_(bytes) {
    *total_ += bytes_;
  }
  Charge(Charge&& other) noexcept : total_(std::move(other.total_)), bytes_(other.bytes_) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      release();
      total_ = std::move(other.total_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { release(); }

 private:
  void release() noexcept {
    if (total_) {
      *total_ -= bytes_;
      total_.reset();
    }
  }
  std::shared_ptr<std::atomic<std::size_t>> total_;
  std::size_t bytes_ = 0;
};

/// One message for the relay's WebSocket, as the session's writer sends it.
struct WsMessage {
  enum class Kind : std::uint8_t { text, binary };
  Kind kind = Kind::text;
  std::string payload;  // a compact JSON object, or a binary frame (connection id and bytes)
  /// For a connection's messages: which connection, and its mark (none for the session's own).
  std::uint32_t conn = 0;
  std::shared_ptr<const ConnectionMark> mark;
  Charge charge;  // on the control queue, its bytes

  /// True for a message of a connection that the session gave up since it was queued.
  [[nodiscard]] bool dropped() const noexcept { return mark && mark->dropped.load(std::memory_order_relaxed); }
};

/// The sending end of one of the session's two queues to the writer.
using WsSender = runtime::Sender<WsMessage>;

/// One item of a relayed connection's inbound queue.
struct Inbound {
  /// The payload of one binary frame for the connection (may be empty).
  struct Data {
    std::string bytes;
  };
  /// The relay's "end": the remote client sends no more.
  struct End {};
  std::variant<Data, End> value;
};

/// The relayed connections' queues and buffers.
inline constexpr std::size_t inbound_capacity = 64;
inline constexpr std::size_t data_queue_capacity = 256;
inline constexpr std::size_t pump_buffer_size = 32768;

/// What one bridge is given besides its queues.
struct BridgeSetup {
  std::uint32_t conn = 0;
  std::shared_ptr<const ConnectionMark> mark;  // on its messages (see `WsMessage`)
  proxy::TlsAcceptor acceptor;   // the session's current acceptor when the connection opened
  proxy::ConnectionSettings settings;  // the phone's password, private destinations refused
  UpstreamProvider provider;
  proxy::ServeOptions serve;
  runtime::TaskSet* tasks = nullptr;  // the set the proxy handler's task joins (the registry's)
};

/// The bridge of one relayed connection: makes the pipe, spawns the relayed
/// `proxy::serve_client` on its proxy-side end, and runs both pumps on the relay-side end until
/// both have ended or one fails; a failure queues "reset" ("upstream_io_error") on `data` (dropped
/// when the queue is closed). So does a handler that drops the pipe abruptly before the relay
/// ended its side (it gave the connection up: its time limit, a failed handshake), in place of
/// "end", and one that closed in order but whose relay side does not end within the drain time. The proxy task is cancelled when the bridge ends, also when the
/// bridge itself is cancelled, so no upstream connection outlives it. Gives the connection id.
boost::asio::awaitable<std::uint32_t> bridge_connection(BridgeSetup setup, runtime::Receiver<Inbound> inbound,
                                                        WsSender data);

/// Relay to pipe: writes each `Data` item into `pipe`, waiting for room; `End` shuts the pipe's
/// sending half down (the result is that of the shutdown). A closed queue ends it without
/// error and leaves the pipe open; a failed write ends it with that error. Given the `handler`
/// on the pipe's other end, it also ends, with `connection_aborted`, when the handler has ended
/// and nothing more comes: at once when the handler dropped the pipe abruptly, otherwise once
/// `linger` passed without another item.
boost::asio::awaitable<boost::system::error_code> pump_from_relay(
    runtime::Receiver<Inbound>& inbound, runtime::PipeEnd& pipe, runtime::JoinHandle<void>* handler = nullptr,
    std::chrono::steady_clock::duration linger = {});

/// Pipe to relay: each read of up to `buffer.size()` bytes (32768 in a bridge) becomes one binary
/// frame on `data`, waiting for room; the end of the stream becomes "end" when the other end
/// shut its sending half down, and ends it with `connection_aborted` (nothing queued) when the
/// other end went abruptly. A read error, or a closed queue (`broken_pipe`), ends it with an
/// error.
boost::asio::awaitable<boost::system::error_code> pump_to_relay(runtime::PipeEnd& pipe, WsSender& data, std::uint32_t conn,
                                                                std::shared_ptr<const ConnectionMark> mark,
                                                                std::span<char> buffer);

}  // namespace lanternquill::tunnel
