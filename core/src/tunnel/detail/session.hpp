// One relay session: the WebSocket to "wss://{relay host}/api/tunnel/{id}/connect" that
// publishes one phone's route. It attaches the route, reports it online, keeps the connection
// alive with pings and an idle limit, and bridges every connection the relay opens for the route
// to the phone's proxy. It ends at the first of: a refused attach, a failed or quiet connection,
// the relay's restart notice, or the end of its writer; the supervisor turns the end into the
// route's status.
//
// The session is one task reading the WebSocket (through a reader task that hands it one message
// at a time, so that no read is ever cancelled) and one writer task; both run on the session's
// strand, as the WebSocket requires. The writer takes the control queue (pings, pongs, resets;
// at most 1024 messages and 1 MiB) before the data queue of 256 messages (the connections'
// frames, "end" and "reset").
#pragma once

#include "proxy/proxy.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/detail/bridge.hpp"
#include "tunnel/detail/identity.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternquill::tunnel {

/// How a session ended.
struct SessionEnd {
  /// The relay answered the attach with "attach_error" and this code ("unknown" without one).
  struct Rejected {
    std::string code;
    bool operator==(const Rejected&) const = default;
  };
  /// Every other end, with its text.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Rejected, Failed> value;
  bool operator==(const SessionEnd&) const = default;
};

/// The relay's WebSocket subprotocol, asked for and required in its answer.
inline constexpr std::string_view subprotocol = "brookferry";
/// The longest message read from the relay.
inline constexpr std::size_t max_relay_message = 16 * 1024 * 1024;
/// The connections one session announces it can carry ("max_conns" of the attach).
inline constexpr std::size_t max_connections = 256;

/// The open WebSocket to the relay (its type stays inside the session's translation unit). Used
/// on one strand only.
class RelaySocket;

/// Where the WebSocket goes: the relay and the request target "/api/tunnel/{id}/connect".
struct OpeningRequest {
  RelaySettings relay;
  std::string target;
};

/// The opening request for the tunnel `id`, inserted as it is; fails with a text when
/// "wss://{relay host}/api/tunnel/{id}/connect" is not a valid WebSocket address.
Result<OpeningRequest> opening_request(const RelaySettings& relay, std::string_view id);

/// An attached WebSocket, with the ping period and idle limit the relay asked for.
struct Attachment {
  std::shared_ptr<RelaySocket> socket;
  std::chrono::steady_clock::duration heartbeat_period{};
  std::chrono::steady_clock::duration idle_limit{};
};

/// Opens the WebSocket over TLS (SNI and the relay's name verified against the settings' trust
/// anchors; "Sec-WebSocket-Protocol: brookferry" asked for and required in the answer), sends
/// `attach` as one text frame and reads until the relay decides: "attached" gives the
/// attachment, "attach_error" `Rejected`. Everything else is ignored (other kinds, texts that
/// are not JSON, binary frames, WebSocket pings and pongs). Fails with the client's error text,
/// "the tunnel closed before it attached", or, when `limit` passes first (over the connection,
/// TLS, the handshake, the attach and the reading), "the tunnel did not attach within 10 s".
/// Runs on the caller's strand, which then owns the socket.
boost::asio::awaitable<std::variant<Attachment, SessionEnd>> connect_and_attach(
    OpeningRequest request, std::string attach, std::chrono::steady_clock::duration limit);

/// The most the control queue holds: messages, and their bytes (a message is taken into an empty
/// queue whatever its size). A relay that stops reading while it keeps asking for answers
/// fills it, and the session ends.
inline constexpr std::size_t control_queue_capacity = 1024;
inline constexpr std::size_t control_queue_bytes = 1024 * 1024;

/// The sending end of the session's control queue, with the bytes it holds.
struct ControlSender {
  WsSender queue;
  std::shared_ptr<std::atomic<std::size_t>> bytes = std::make_shared<std::atomic<std::size_t>>(0);
};

/// A new control queue: its sending end and the writer's receiving end.
std::pair<ControlSender, runtime::Receiver<WsMessage>> make_control_queue();

/// Queues `message` (a compact JSON object) as one text message on the control queue, without
/// waiting: `sent`; `full` (the message dropped) when the queue holds its most; `closed` (the
/// message dropped) when the writer has gone.
runtime::TrySend send_json(ControlSender& control, std::string message);

/// The writer: sends the next message, a control message before any data message, and flushes
/// it before the next; skips the messages of connections that were dropped since they were
/// queued. Ends when both queues are closed and drained, or at the first failure to send. Runs
/// on the socket's strand.
boost::asio::awaitable<void> write_frames(std::shared_ptr<RelaySocket> socket, runtime::Receiver<WsMessage> control,
                                          runtime::Receiver<WsMessage> data);

/// The identity refreshes that a route's sessions started: tasks of the registry whose handles
/// the route's supervisor keeps, so that a refresh may outlive its session but not the
/// supervisor.
using Refreshes = std::vector<runtime::AbortOnDrop>;

/// One session of `route` for the phone `udid` with `identity` (borrowed until the session
/// ends): builds the identity's acceptor (its failure ends the session before any connection is
/// made), connects and attaches; once attached sets `backoff` (the supervisor's, in seconds) to
/// 0.25, reports `online` and serves until the session ends. Never ends successfully; when it is
/// cancelled, everything it started is dropped with it, the identity refreshes excepted, which
/// it keeps in `refreshes` (the supervisor's). Every task it starts is a task of the registry.
boost::asio::awaitable<SessionEnd> run_session(Tunnel tunnel, Route route, std::string udid, const Identity& identity,
                                               double& backoff, Refreshes& refreshes, SessionOptions options);

}  // namespace lanternquill::tunnel
