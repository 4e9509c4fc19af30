// The relay session over Beast's WebSocket on TLS. A WebSocket stream takes one read and one
// write at a time and must be used from one strand: the session, its reader and its writer all
// run on the session's strand, the reader handing each message on through a channel of one
// place, so the session can wait for several sources at once without ever cancelling a read.
#include "tunnel/detail/session.hpp"

#include "proxy/proxy.hpp"
#include "runtime/runtime.hpp"
#include "state/state.hpp"
#include "tunnel/detail/messages.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/random.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/detail/relay_tls.hpp"
#include "tunnel/detail/watchdog.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstdio>
#include <unordered_map>

namespace lanternquill::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using runtime::use_tuple;

class RelaySocket {
 public:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  RelaySocket(const asio::any_io_executor& executor, asio::ssl::context tls)
      : tls_(std::move(tls)), stream_(executor, tls_) {
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_control_ = Clock::now();
      close_received_ = close_received_ || kind == websocket::frame_type::close;
    });
  }
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  Stream& stream() noexcept { return stream_; }

  /// When the last control frame (a WebSocket ping, pong or close) arrived: frames the WebSocket
  /// answers by itself, which count as activity too.
  [[nodiscard]] Clock::time_point last_control() const noexcept { return last_control_; }

  /// True for a read's `ec` that ends the message stream normally: the relay's close, and the
  /// connection's end with or without TLS's close_notify. Once the relay's close frame has come,
  /// the read ends the stream whatever else happens while it answers the close (a relay that
  /// does not wait for the answer makes its sending fail).
  [[nodiscard]] bool stream_ended(const error_code& ec) const noexcept {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           (ec && close_received_);
  }

  /// Drops the connection without a closing handshake; pending operations end with an error.
  void close() noexcept {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  asio::ssl::context tls_;
  Stream stream_;
  Clock::time_point last_control_ = Clock::now();
  bool close_received_ = false;
};

namespace {

SessionEnd failed(std::string text) { return SessionEnd{SessionEnd::Failed{std::move(text)}}; }

// A limit as the texts give it: whole seconds, or a decimal fraction.
std::string seconds_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) {
    return std::to_string(ms / 1000);
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", static_cast<double>(ms) / 1000.0);
  return text.data();
}

std::string connection_failed(const error_code& ec) { return "the tunnel connection failed: " + ec.message(); }

}  // namespace

Result<OpeningRequest> opening_request(const RelaySettings& relay, std::string_view id) {
  std::string target = "/api/tunnel/" + std::string(id) + "/connect";
  // A request target of visible ASCII only (RFC 3986): a stored id that holds other bytes makes
  // no WebSocket address.
  for (const char byte : target) {
    const auto value = static_cast<unsigned char>(byte);
    if (value <= 0x20 || value >= 0x7f) {
      return Error::text("wss://" + relay.authority() + target + " is not a valid WebSocket address");
    }
  }
  return OpeningRequest{relay, std::move(target)};
}

asio::awaitable<std::variant<Attachment, SessionEnd>> connect_and_attach(OpeningRequest request, std::string attach,
                                                                        Clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  const RelaySettings& relay = request.relay;
  const std::string authority = relay.authority();
  auto tls = relay_tls_context(relay);
  if (!tls) {
    co_return failed("cannot set up TLS for " + authority + ": " + tls.error().message());
  }
  auto socket = std::make_shared<RelaySocket>(executor, std::move(*tls));
  auto& ws = socket->stream();
  if (auto expected = expect_relay_peer(ws.next_layer().native_handle(), relay); !expected) {
    co_return failed("cannot set up TLS for " + authority + ": " + expected.error().message());
  }

  // The attach limit ends whatever step is running: it cancels the name lookup and drops the
  // connection.
  tcp::resolver resolver(executor);
  const std::weak_ptr<RelaySocket> connection = socket;
  const detail::Watchdog watchdog(executor, limit, [&resolver, connection] {
    resolver.cancel();
    if (auto open = connection.lock()) {
      open->close();
    }
  });
  const auto timed_out = [&] { return failed("the tunnel did not attach within " + seconds_text(limit) + " s"); };

  auto [lookup_error, endpoints] = co_await resolver.async_resolve(relay.host, std::to_string(relay.port), use_tuple);
  if (watchdog.expired()) {
    co_return timed_out();
  }
  if (lookup_error) {
    co_return failed("cannot resolve " + relay.host + ": " + lookup_error.message());
  }
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
  if (watchdog.expired()) {
    co_return timed_out();
  }
  if (connect_error) {
    co_return failed("cannot connect to " + authority + ": " + connect_error.message());
  }
  auto [tls_error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (watchdog.expired()) {
    co_return timed_out();
  }
  if (tls_error) {
    std::string text = "TLS with " + authority + " failed: " + tls_error.message();
    if (auto refused = verify_failure(ws.next_layer().native_handle())) {
      text += ": " + *refused;
    }
    co_return failed(std::move(text));
  }

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& opening) {
    opening.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  ws.auto_fragment(false);
  ws.read_message_max(max_relay_message);
  websocket::response_type response;
  auto [upgrade_error] = co_await ws.async_handshake(response, authority, request.target, use_tuple);
  if (watchdog.expired()) {
    co_return timed_out();
  }
  if (upgrade_error) {
    co_return failed("the WebSocket handshake with " + authority + " failed: " + upgrade_error.message());
  }
  // Beast leaves the answer's subprotocol to its caller.
  const auto selected = response.find(http::field::sec_websocket_protocol);
  if (selected == response.end()) {
    co_return failed(authority + " selected no WebSocket subprotocol");
  }
  if (selected->value() != subprotocol) {
    co_return failed(authority + " selected another WebSocket subprotocol than " + std::string(subprotocol));
  }

  ws.text(true);
  auto [attach_error, attach_written] = co_await ws.async_write(asio::buffer(attach), use_tuple);
  if (watchdog.expired()) {
    co_return timed_out();
  }
  if (attach_error) {
    co_return failed(connection_failed(attach_error));
  }

  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, size] = co_await ws.async_read(buffer, use_tuple);
    if (watchdog.expired()) {
      co_return timed_out();
    }
    if (socket->stream_ended(read_error)) {
      co_return failed("the tunnel closed before it attached");
    }
    if (read_error) {
      co_return failed(connection_failed(read_error));
    }
    if (!ws.got_text()) {
      buffer.clear();
      continue;
    }
    const auto message = read_relay_message(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    if (const auto* attached = std::get_if<RelayMessage::Attached>(&message.value)) {
      co_return Attachment{socket, attached->heartbeat_period, attached->idle_limit};
    }
    if (const auto* refused = std::get_if<RelayMessage::AttachError>(&message.value)) {
      co_return SessionEnd{SessionEnd::Rejected{refused->code}};
    }
  }
}

std::pair<ControlSender, runtime::Receiver<WsMessage>> make_control_queue() {
  auto [queue, receiver] = runtime::make_channel<WsMessage>(control_queue_capacity);
  return {ControlSender{std::move(queue)}, std::move(receiver)};
}

runtime::TrySend send_json(ControlSender& control, std::string message) {
  const std::size_t held = control.bytes->load();
  if (held > 0 && held + message.size() > control_queue_bytes) {
    return control.queue.closed() ? runtime::TrySend::closed : runtime::TrySend::full;
  }
  const std::size_t size = message.size();
  WsMessage queued{WsMessage::Kind::text, std::move(message), 0, nullptr, Charge(control.bytes, size)};
  return control.queue.try_send(std::move(queued));
}

asio::awaitable<void> write_frames(std::shared_ptr<RelaySocket> socket, runtime::Receiver<WsMessage> control,
                                   runtime::Receiver<WsMessage> data) {
  auto& ws = socket->stream();
  for (;;) {
    std::optional<WsMessage> next = control.try_receive();
    if (!next) {
      next = data.try_receive();
    }
    if (!next) {
      const bool control_open = !control.finished();
      const bool data_open = !data.finished();
      if (!control_open && !data_open) {
        co_return;
      }
      co_await runtime::first_ready(0, control_open ? &control : nullptr, data_open ? &data : nullptr);
      continue;
    }
    if (next->dropped()) {
      continue;
    }
    ws.binary(next->kind == WsMessage::Kind::binary);
    auto [ec, written] = co_await ws.async_write(asio::buffer(next->payload), use_tuple);
    if (ec) {
      co_return;
    }
  }
}

namespace {

// One message as the reader hands it on: its bytes, or the error that ended the reading.
struct ReadFrame {
  error_code error;
  bool binary = false;
  std::string bytes;
};

asio::awaitable<void> read_frames(std::shared_ptr<RelaySocket> socket, runtime::Sender<ReadFrame> out) {
  auto& ws = socket->stream();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    ReadFrame item;
    item.error = ec;
    if (!ec) {
      item.binary = ws.got_binary();
      item.bytes = beast::buffers_to_string(buffer.data());
      buffer.consume(size);
    }
    auto sending = out.send(std::move(item));
    if (!co_await std::move(sending) || ec) {
      co_return;
    }
  }
}

// What a bridge gives back: its connection id, and which bridge of that id it was.
struct BridgeEnd {
  std::uint32_t conn = 0;
  std::shared_ptr<const ConnectionMark> mark;
};

asio::awaitable<BridgeEnd> run_bridge(BridgeSetup setup, runtime::Receiver<Inbound> inbound, WsSender data) {
  auto mark = setup.mark;
  auto bridging = bridge_connection(std::move(setup), std::move(inbound), std::move(data));
  const std::uint32_t conn = co_await std::move(bridging);
  co_return BridgeEnd{conn, std::move(mark)};
}

// One entry of the connection table: the connection's inbound queue, its bridge and its mark.
struct Connection {
  runtime::Sender<Inbound> inbound;
  runtime::AbortHandle bridge;
  std::shared_ptr<ConnectionMark> mark;
};
using ConnectionTable = std::unordered_map<std::uint32_t, Connection>;

// What a session's turn waits for: each source's position among those `first_ready` is given.
enum TurnSource : std::size_t {
  next_frame,        // the reader's next message, unless one is held
  room_for_held,     // room in the held message's connection queue
  held_stalled,      // the held message's stall limit
  idle_passed,       // the idle limit
  heartbeat_due,     // the next ping
  acceptor_renewed,  // the acceptor of a refreshed identity
  bridge_ended,      // a bridge that ended
  writer_ended,      // the writer, whose end ends the session
};

// Where a turn starts its checks, drawn at random so that no busy source starves the others: at
// one of five kinds of event. The relay's side counts as one kind, checked from its start: its
// next message (or, while one is held, the room for it and its stall limit), then the idle limit.
constexpr std::array<std::size_t, 5> turn_starts{next_frame, heartbeat_due, acceptor_renewed, bridge_ended,
                                                 writer_ended};

// Drops the connection when the session ends, however it ends; the reader and the writer then
// find it closed.
struct SocketCloser {
  std::shared_ptr<RelaySocket> socket;
  ~SocketCloser() { socket->close(); }
};

// One attached session. Members are declared in the order in which the session lets go of them
// backwards: the bridges first, the connection last.
class Session {
 public:
  Session(Tunnel tunnel, Route route, std::string udid, const Identity& identity, Refreshes& refreshes,
          proxy::TlsAcceptor acceptor, Attachment attachment, SessionOptions options,
          const asio::any_io_executor& executor)
      : closer_{attachment.socket},
        tunnel_(std::move(tunnel)),
        tasks_(tunnel_.inner()->tasks),
        refreshes_(refreshes),
        route_(std::move(route)),
        udid_(std::move(udid)),
        identity_(identity),
        options_(std::move(options)),
        executor_(executor),
        heartbeat_period_(options_.heartbeat_period.value_or(attachment.heartbeat_period)),
        idle_limit_(options_.idle_limit.value_or(attachment.idle_limit)),
        acceptor_(std::move(acceptor)),
        heartbeat_(executor, heartbeat_period_),
        idle_(executor, runtime::add_saturating(Clock::now(), idle_limit_)),
        stalled_(executor),
        bridges_(tasks_) {
    auto [data_tx, data_rx] = runtime::make_channel<WsMessage>(data_queue_capacity);
    auto [control_tx, control_rx] = make_control_queue();
    data_tx_ = std::move(data_tx);
    control_tx_ = std::move(control_tx);
    writer_ = runtime::spawn_joinable(tasks_, executor_,
                                      write_frames(closer_.socket, std::move(control_rx), std::move(data_rx)));
    writer_guard_ = runtime::AbortOnDrop(writer_.abort_handle());

    auto [acceptors_tx, acceptors_rx] = runtime::make_channel<proxy::TlsAcceptor>(1);
    acceptors_tx_ = std::move(acceptors_tx);
    acceptors_rx_ = std::move(acceptors_rx);
    last_refresh_ = Clock::now();

    settings_.password = state::phone_password(tunnel_.inner()->host->secret(), udid_);
    settings_.block_private = true;

    // The ticker's first tick is due at once: taking it puts the first ping one period after
    // the attach.
    heartbeat_.take();

    auto [frames_tx, frames_rx] = runtime::make_channel<ReadFrame>(1);
    frames_ = std::move(frames_rx);
    reader_ = tasks_.spawn_with_handle(executor_, read_frames(closer_.socket, std::move(frames_tx)));
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // The bridges are cancelled before their queues close, so none of them resets anything.
    bridges_.abort_all();
    table_.clear();
  }

  asio::awaitable<SessionEnd> run() {
    for (;;) {
      const std::size_t start = turn_starts[detail::random_bits() % turn_starts.size()];
      // While a message waits for room in its connection's queue, nothing more is read.
      runtime::Sender<Inbound>* room = held_ ? &table_.at(held_->conn).inbound : nullptr;
      const std::size_t ready =
          co_await runtime::first_ready(start, held_ ? nullptr : &frames_, room, held_ ? &stalled_ : nullptr, &idle_,
                                        &heartbeat_, &acceptors_rx_, &bridges_, &writer_);
      std::optional<SessionEnd> end;
      switch (ready) {
        case next_frame:
          end = on_frame();
          break;
        case room_for_held:
          hand_over_held();
          break;
        case held_stalled:
          give_up_held();
          break;
        case idle_passed:
          end = on_idle();
          break;
        case heartbeat_due:
          end = on_tick();
          break;
        case acceptor_renewed:
          if (auto next = acceptors_rx_.try_receive()) {
            acceptor_ = std::move(*next);  // for the connections opened from now on
          }
          break;
        case bridge_ended:
          on_bridge_end();
          break;
        case writer_ended:
        default:
          end = failed("the tunnel bridge closed");
          break;
      }
      if (!end && control_full_) {
        end = failed("the tunnel bridge stopped reading");
      }
      if (end) {
        co_return std::move(*end);
      }
    }
  }

 private:
  std::optional<SessionEnd> on_frame() {
    idle_.set(runtime::add_saturating(Clock::now(), idle_limit_));
    auto item = frames_.try_receive();
    // Nothing cancels the reader while the session runs: an aborted read is one that the
    // writer's failure on the same stream ended, which ends the session as the writer's end does.
    if (!item || closer_.socket->stream_ended(item->error) || item->error == asio::error::operation_aborted) {
      return failed("the tunnel bridge closed");
    }
    if (item->error) {
      return failed(connection_failed(item->error));
    }
    if (item->binary) {
      deliver(std::move(item->bytes));
      return std::nullopt;
    }
    return on_text(item->bytes);
  }

  std::optional<SessionEnd> on_idle() {
    if (held_) {
      // Nothing is read while a message waits for room: the quiet is the session's own.
      idle_.set(runtime::add_saturating(Clock::now(), idle_limit_));
      return std::nullopt;
    }
    // A WebSocket ping or pong, answered by the WebSocket itself, counts as much as a message.
    const auto quiet_until = runtime::add_saturating(closer_.socket->last_control(), idle_limit_);
    if (quiet_until > Clock::now()) {
      idle_.set(quiet_until);
      return std::nullopt;
    }
    return failed("the tunnel bridge went quiet");
  }

  std::optional<SessionEnd> on_tick() {
    heartbeat_.take();
    const auto queued = send_json(control_tx_, ping_message(std::chrono::system_clock::now()));
    if (queued == runtime::TrySend::closed) {
      return failed("the tunnel bridge closed");
    }
    control_full_ = control_full_ || queued == runtime::TrySend::full;
    if (Clock::now() - last_refresh_ > options_.refresh_after) {
      last_refresh_ = Clock::now();
      std::erase_if(refreshes_, [](const runtime::AbortOnDrop& refresh) { return refresh.finished(); });
      refreshes_.push_back(
          tasks_.spawn_with_handle(runtime::spread(executor_), refresh_identity(tunnel_.inner(), acceptors_tx_)));
    }
    return std::nullopt;
  }

  void on_bridge_end() {
    auto ended = bridges_.try_next();
    if (!ended) {
      return;
    }
    // The entry may belong to a newer bridge of the same id by now.
    if (const auto entry = table_.find(ended->conn); entry != table_.end() && entry->second.mark == ended->mark) {
      erase(entry);
    }
  }

  std::optional<SessionEnd> on_text(std::string_view text) {
    auto message = read_relay_message(text);
    if (auto* open = std::get_if<RelayMessage::Open>(&message.value)) {
      open_connection(open->conn, open->sni);
    } else if (const auto* end = std::get_if<RelayMessage::End>(&message.value)) {
      offer(end->conn, Inbound{Inbound::End{}});
    } else if (const auto* reset = std::get_if<RelayMessage::Reset>(&message.value)) {
      drop(reset->conn);
    } else if (const auto* drain = std::get_if<RelayMessage::Drain>(&message.value)) {
      return failed(tunnel_.inner()->relay.authority() + " is restarting: " + drain->reason);
    } else if (const auto* ping = std::get_if<RelayMessage::Ping>(&message.value)) {
      answer(pong_message(*ping));
    }
    return std::nullopt;
  }

  void open_connection(std::uint32_t conn, std::string_view sni) {
    if (proxy::ascii_lower(sni) != route_.label + "." + identity_.hostname) {
      send_reset(conn, ResetCode::unknown_route);
      return;
    }
    if (const auto earlier = table_.find(conn); earlier != table_.end()) {
      // The relay reused an id still open here: the earlier bridge goes, without a reset.
      forget(earlier);
    } else if (table_.size() >= max_connections) {
      send_reset(conn, ResetCode::upstream_io_error);  // more than the attach announced
      return;
    }
    auto [inbound_tx, inbound_rx] = runtime::make_channel<Inbound>(inbound_capacity);
    auto mark = std::make_shared<ConnectionMark>();
    BridgeSetup setup{conn, mark, acceptor_, settings_, tunnel_.inner()->host->upstream_provider(udid_),
                      options_.serve, &tasks_};
    // Each connection runs on the next worker thread, its bridge and its handler together.
    auto bridge = bridges_.spawn(runtime::spread(executor_), run_bridge(std::move(setup), std::move(inbound_rx), data_tx_));
    table_.insert_or_assign(conn, Connection{std::move(inbound_tx), std::move(bridge), std::move(mark)});
  }

  void deliver(std::string frame) {
    const auto read = read_binary_frame(frame);
    if (!read) {
      return;
    }
    const std::uint32_t conn = read->conn;
    if (!table_.contains(conn)) {
      return;
    }
    frame.erase(0, 4);
    offer(conn, Inbound{Inbound::Data{std::move(frame)}});
  }

  // Hands `item` to a known connection without waiting. When its queue is full, the item waits
  // for room and nothing more is read meanwhile (the relay then waits too); a connection whose
  // bridge has gone is reset.
  void offer(std::uint32_t conn, Inbound item) {
    const auto entry = table_.find(conn);
    if (entry == table_.end()) {
      return;
    }
    switch (entry->second.inbound.try_send(std::move(item))) {
      case runtime::TrySend::sent:
        return;
      case runtime::TrySend::full:
        held_.emplace(Held{conn, std::move(item)});
        stalled_.set(runtime::add_saturating(Clock::now(), options_.stall_limit));
        return;
      case runtime::TrySend::closed:
        break;
    }
    forget(entry);
    send_reset(conn, ResetCode::upstream_io_error);
  }

  // The held message's connection has room, or has gone.
  void hand_over_held() {
    const std::uint32_t conn = held_->conn;
    Inbound item = std::move(held_->item);
    held_.reset();
    idle_.set(runtime::add_saturating(Clock::now(), idle_limit_));  // reading goes on
    offer(conn, std::move(item));
  }

  // The held message's connection took nothing for the stall limit: it is reset, and reading
  // goes on.
  void give_up_held() {
    const std::uint32_t conn = held_->conn;
    held_.reset();
    idle_.set(runtime::add_saturating(Clock::now(), idle_limit_));
    forget(table_.find(conn));
    send_reset(conn, ResetCode::upstream_io_error);
  }

  void drop(std::uint32_t conn) {
    if (const auto entry = table_.find(conn); entry != table_.end()) {
      forget(entry);
    }
  }

  // Gives a connection up: its bridge is cancelled, what it queued for the relay is not sent,
  // and its entry goes.
  void forget(ConnectionTable::iterator entry) {
    entry->second.bridge.abort();
    entry->second.mark->dropped.store(true, std::memory_order_relaxed);
    erase(entry);
  }

  // Removes a connection's entry, and the message held for it.
  void erase(ConnectionTable::iterator entry) {
    if (held_ && held_->conn == entry->first) {
      held_.reset();
      idle_.set(runtime::add_saturating(Clock::now(), idle_limit_));  // reading goes on
    }
    table_.erase(entry);
  }

  void send_reset(std::uint32_t conn, ResetCode code) { answer(reset_message(conn, code)); }

  // Queues a pong or a reset; one that finds the control queue full ends the session after this
  // turn. One that finds the writer gone is lost: the writer's end ends the session.
  void answer(std::string message) {
    control_full_ = control_full_ || send_json(control_tx_, std::move(message)) == runtime::TrySend::full;
  }

  SocketCloser closer_;
  Tunnel tunnel_;
  runtime::TaskSet& tasks_;  // the registry's, which every task of the session joins
  Refreshes& refreshes_;
  Route route_;
  std::string udid_;
  const Identity& identity_;
  SessionOptions options_;
  asio::any_io_executor executor_;
  Clock::duration heartbeat_period_;
  Clock::duration idle_limit_;

  runtime::AbortOnDrop reader_;
  runtime::Receiver<ReadFrame> frames_;

  ControlSender control_tx_;
  bool control_full_ = false;  // the relay does not take what the session must send
  WsSender data_tx_;
  runtime::JoinHandle<void> writer_;
  runtime::AbortOnDrop writer_guard_;

  proxy::TlsAcceptor acceptor_;
  runtime::Sender<proxy::TlsAcceptor> acceptors_tx_;
  runtime::Receiver<proxy::TlsAcceptor> acceptors_rx_;
  Clock::time_point last_refresh_;

  proxy::ConnectionSettings settings_;
  runtime::Ticker heartbeat_;
  runtime::Deadline idle_;

  ConnectionTable table_;
  // A message for a connection whose queue was full, waiting for room until `stalled_`.
  struct Held {
    std::uint32_t conn = 0;
    Inbound item;
  };
  std::optional<Held> held_;
  runtime::Deadline stalled_;
  runtime::JoinSet<BridgeEnd> bridges_;
};

}  // namespace

asio::awaitable<SessionEnd> run_session(Tunnel tunnel, Route route, std::string udid, const Identity& identity,
                                        double& backoff, Refreshes& refreshes, SessionOptions options) {
  // Made before connecting: an identity that cannot serve ends the session before it attaches,
  // so that it is retried after the supervisor's growing pause.
  auto acceptor = identity.acceptor();
  if (!acceptor) {
    co_return failed(acceptor.error().message());
  }
  auto request = opening_request(tunnel.inner()->relay, identity.id);
  if (!request) {
    co_return failed(request.error().message());
  }
  auto attaching = connect_and_attach(std::move(*request), attach_message(identity.token, route.label),
                                      options.attach_limit);
  auto attached = co_await std::move(attaching);
  if (auto* end = std::get_if<SessionEnd>(&attached)) {
    co_return std::move(*end);
  }
  auto attachment = std::get<Attachment>(std::move(attached));

  backoff = 0.25;
  tunnel.report(route, TunnelStatus{TunnelStatus::Online{identity.hostname}});
  const auto executor = co_await asio::this_coro::executor;
  Session session(std::move(tunnel), std::move(route), std::move(udid), identity, refreshes, std::move(*acceptor),
                  std::move(attachment), std::move(options), executor);
  auto running = session.run();
  co_return co_await std::move(running);
}

}  // namespace lanternquill::tunnel
