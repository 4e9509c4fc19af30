// Test support: a relay service on loopback, speaking the relay's HTTPS API over TLS with a
// certificate from a certificate authority made at run time (no key is kept in the tree). It
// creates tunnels, checks their certificate requests and issues their certificates from the
// same authority, answers as scripted, and records every request it receives.
//
// On the same port it serves the tunnels' WebSocket at "/api/tunnel/{id}/connect": it checks the
// attach (the token of that tunnel, exactly one route) and answers it, or answers as scripted;
// it records every frame the Mac sends, answers the Mac's pings, and sends on command whatever a
// relay may send (texts such as "open", "end", "reset", "drain" and "ping", binary frames,
// WebSocket pings, a close). A remote client's TCP connection can be relayed through an attached
// session (`forward`), as a front door that routes clients by their server name would do after
// finding the session with `find_session`.
//
// It runs on a thread of its own; every method is thread-safe.
#pragma once

#include "support/test_certificates.hpp"
#include "tunnel/settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternquill::testing {

/// Why a signing request is not the one a tunnel must send for `hostname` (signature, version,
/// key kind, signature algorithm, subject, extensions, attributes), or nothing when it is.
std::optional<std::string> check_certificate_request(const std::string& csr_pem, const std::string& hostname);

/// The three calls of the API.
enum class RelayCall {
  create,  // POST /api/tunnel
  submit,  // POST /api/tunnel/{id}/certificate
  status,  // GET /api/tunnel/{id}/certificate
};

/// One request as the relay received it.
struct RelayRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::chrono::steady_clock::time_point time;
  std::string server_name;  // the name the client sent for TLS (SNI); empty without

  /// The values of every header called `name` (compared without case).
  [[nodiscard]] std::vector<std::string> header(std::string_view name) const;
};

/// A scripted reply, given in place of the relay's own answer to one call.
struct RelayReply {
  unsigned status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  /// Sends nothing at all and holds the connection open.
  bool silent = false;
  /// Sends the head and half the body, then holds the connection open.
  bool stall_in_body = false;
};

/// What the relay knows of one tunnel it created.
struct RelayTunnel {
  std::string id;
  std::string hostname;
  std::string token;
  std::string csr;          // the last accepted signing request
  std::string certificate;  // empty until issued
  int certificate_calls = 0;
};

/// How the relay answers one WebSocket connection, in place of its own way.
struct SocketScript {
  /// The subprotocol the handshake's answer selects; nothing: no subprotocol.
  std::optional<std::string> protocol = "brookferry";
  enum class Answer : std::uint8_t {
    own,     // checks the attach and answers "attached" or "attach_error"
    text,    // answers the attach with `text`
    silent,  // reads the attach and answers nothing, holding the connection
    close,   // closes the WebSocket (a close frame) right after the handshake
    drop,    // ends the TCP connection's sending side right after the handshake, without a close frame
  };
  Answer answer = Answer::own;
  std::string text;
  /// Texts sent before the answer, which the Mac ignores.
  std::vector<std::string> before;
  /// Binary frames sent before the answer, which the Mac ignores.
  std::vector<std::string> binary_before;
};

/// One frame the relay received from the Mac on a WebSocket.
struct SocketFrame {
  bool binary = false;
  std::string payload;
  std::chrono::steady_clock::time_point time;
};

/// One WebSocket connection as the relay saw it.
struct SocketSession {
  std::uint64_t id = 0;   // 1, 2, ... in the order of the connections
  std::string tunnel_id;  // from the request's path
  std::string route;      // the route of the attach it accepted; empty before
  std::string hostname;   // that tunnel's host name, once attached
  bool attached = false;
  bool open = true;                 // false once the connection ended
  std::vector<SocketFrame> frames;  // every frame from the Mac, in order, the attach first
};

class TestRelay {
 public:
  struct Options {
    /// The names and addresses of the relay's own certificate.
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    /// How long that certificate is valid from an hour ago (less than an hour: it has expired).
    std::chrono::seconds valid_for = std::chrono::hours(24);
    /// The time recorded with each request; tests that inject pauses pass their clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    /// The receive buffer of every connection (SO_RCVBUF, fixed); 0: the system's, which grows.
    int receive_buffer = 0;
  };

  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  /// The port on 127.0.0.1.
  [[nodiscard]] std::uint16_t port() const noexcept;
  /// The authority behind the relay's certificate and the tunnels' certificates.
  [[nodiscard]] const std::string& ca_pem() const noexcept;
  /// Settings that reach this relay as `host` and trust only its authority.
  [[nodiscard]] tunnel::RelaySettings settings(const std::string& host = "localhost") const;

  /// Answers the next call of this kind with `reply` instead (replies of one kind in order).
  void push_reply(RelayCall call, RelayReply reply);
  /// The certificate calls of each tunnel answer "pending" this many times, then "ready".
  void set_pending_polls(int count);
  /// "ready" states leave out "certificate".
  void set_ready_without_certificate(bool without);
  /// The chain sent with every certificate (default: the authority's certificate).
  void set_chain(std::string chain);
  /// The "expiry" sent with every certificate as this JSON text, or no "expiry" at all.
  void set_expiry(std::optional<std::string> json);
  /// Forgets every tunnel: their certificate calls get 404 {"message":"unknown tunnel"}.
  void forget_tunnels();
  /// Issues a new certificate to every tunnel that has one.
  void reissue();

  [[nodiscard]] std::vector<RelayRequest> requests() const;
  [[nodiscard]] std::vector<RelayTunnel> tunnels() const;
  /// The checks that refused signing requests, in order.
  [[nodiscard]] std::vector<std::string> refused_requests() const;

  /// Closes the port and every connection (the relay is gone), until `resume`.
  void suspend();
  /// Listens again on the same port.
  void resume();

  // The WebSocket side. A request for the connect path that is not an upgrade gets 404.

  /// Answers the next WebSocket connection as `script` says (scripts in order).
  void push_socket_script(SocketScript script);
  /// The "heartbeat_ms" and "idle_timeout_ms" that "attached" carries; left out when absent
  /// (the default).
  void set_attached_timings(std::optional<std::int64_t> heartbeat_ms, std::optional<std::int64_t> idle_timeout_ms);
  /// Whether the Mac's pings are answered with a pong (the default).
  void set_answer_pings(bool answer);

  /// Every WebSocket connection so far, in order.
  [[nodiscard]] std::vector<SocketSession> sockets() const;
  /// One of them; throws when there is none with this id.
  [[nodiscard]] SocketSession socket(std::uint64_t id) const;
  /// The attached, open session of the route `label` under the host name `hostname`: the
  /// latest when there are several.
  [[nodiscard]] std::optional<std::uint64_t> find_session(std::string_view label, std::string_view hostname) const;
  /// Waits (up to 10 s) for an attached, open session of `label`; its id.
  std::optional<std::uint64_t> wait_for_session(std::string_view label) const;

  /// Sends to the Mac over the session `id`: a text frame, a binary frame, a WebSocket ping, a
  /// close (the closing handshake), a close frame after which the connection is closed at once
  /// without waiting for the Mac's answer (as a relay that shuts down may), or drops the
  /// connection without a close frame (its sending side ends without TLS's close_notify; it is
  /// closed once the Mac lets go). Queued in order; nothing for a session that has ended.
  void send_text(std::uint64_t id, std::string text);
  void send_binary(std::uint64_t id, std::string frame);
  void send_ping(std::uint64_t id);
  void close_socket(std::uint64_t id);
  void close_socket_at_once(std::uint64_t id);
  void drop_socket(std::uint64_t id);

  /// Stops reading the session `id` (what the Mac sends stays in the connection's buffers, and
  /// then in the Mac's), or reads it again. A paused session whose sending fails is read again,
  /// so that its end is noticed.
  void pause_reading(std::uint64_t id, bool paused);
  /// Sends the session `id` pings, {"type":"ping","time_sent":"{n × 'p'}"} with `time_sent_size`
  /// characters, one after another as fast as they go out, after whatever is queued and
  /// between everything queued later, until the connection ends.
  void flood_pings(std::uint64_t id, std::size_t time_sent_size);

  /// Calls `observer` on the relay's thread with every frame from the Mac as it arrives (after
  /// it was recorded); an empty function stops it.
  void observe_frames(std::function<void(std::uint64_t id, const SocketFrame& frame)> observer);

  /// Relays the remote client connected on the socket `fd` (taken over) through the session `id`
  /// as connection `conn`: sends "open" with `sni`, then `first_bytes` (bytes of the client
  /// already read) and every read of the client as binary frames, the client's end of stream as
  /// "end" and a failure as "reset". The Mac's binary frames for `conn` are written to the
  /// client, its "end" ends the client's receiving side (a half-close), its "reset" closes the
  /// client's connection abortively. Clients are read only while little of their bytes (256 KiB)
  /// waits to go to the Mac, so a session that stops reading slows its clients down.
  void forward(std::uint64_t id, std::uint32_t conn, std::string sni, int fd, std::string first_bytes = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanternquill::testing
