#include "tunnel/detail/bridge.hpp"

#include "runtime/runtime.hpp"
#include "tunnel/detail/messages.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace lanternquill::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

asio::awaitable<error_code> pump_from_relay(runtime::Receiver<Inbound>& inbound, runtime::PipeEnd& pipe,
                                            runtime::JoinHandle<void>* handler, Clock::duration linger) {
  const auto executor = co_await asio::this_coro::executor;
  runtime::Deadline lingered(executor);
  bool handler_ended = false;
  for (;;) {
    while (handler != nullptr && !inbound.ready()) {
      // Nothing reads the pipe once the handler has ended: the relay's end is waited for a while
      // after an orderly close, not at all after an abrupt one.
      const std::size_t ready = co_await runtime::first_ready(0, &inbound, handler_ended ? nullptr : handler, &lingered);
      if (ready == 1) {
        handler_ended = true;
        if (pipe.ended_abruptly()) {
          co_return asio::error::connection_aborted;
        }
        lingered.set(runtime::add_saturating(Clock::now(), linger));
      } else if (ready == 2) {
        co_return asio::error::connection_aborted;
      }
    }
    auto item = co_await inbound.receive();
    if (!item) {
      co_return error_code{};  // the session let go of the connection
    }
    if (std::holds_alternative<Inbound::End>(item->value)) {
      co_return co_await pipe.shutdown_send();
    }
    const std::string& bytes = std::get<Inbound::Data>(item->value).bytes;
    if (bytes.empty()) {
      continue;
    }
    if (auto ec = co_await pipe.write_all(bytes); ec) {
      co_return ec;
    }
  }
}

asio::awaitable<error_code> pump_to_relay(runtime::PipeEnd& pipe, WsSender& data, std::uint32_t conn,
                                          std::shared_ptr<const ConnectionMark> mark, std::span<char> buffer) {
  for (;;) {
    auto [ec, n] = co_await pipe.read_some(buffer);
    if (ec) {
      co_return ec;
    }
    if (n == 0 && pipe.ended_abruptly()) {
      co_return asio::error::connection_aborted;  // given up, not ended: no "end"
    }
    WsMessage message;
    message.conn = conn;
    message.mark = mark;
    if (n == 0) {
      message.kind = WsMessage::Kind::text;
      message.payload = end_message(conn);
    } else {
      message.kind = WsMessage::Kind::binary;
      message.payload = binary_frame(conn, std::string_view(buffer.data(), n));
    }
    auto sending = data.send(std::move(message));
    if (!co_await std::move(sending)) {
      co_return asio::error::broken_pipe;  // the session is ending
    }
    if (n == 0) {
      co_return error_code{};
    }
  }
}

asio::awaitable<std::uint32_t> bridge_connection(BridgeSetup setup, runtime::Receiver<Inbound> inbound, WsSender data) {
  const auto executor = co_await asio::this_coro::executor;
  auto [relay_end, proxy_end] = runtime::make_pipe(runtime::pipe_capacity);
  // The handler is a task of its own on the bridge's executor, so that the connection's pumps,
  // its TLS stream and its handler share one thread; its guard cancels it when the bridge ends
  // in any way, cancellation included.
  auto serving = proxy::serve_client(std::make_unique<proxy::PipeStream>(std::move(proxy_end)), setup.acceptor,
                                     setup.settings, setup.provider, setup.serve);
  auto handler = runtime::spawn_joinable(*setup.tasks, executor, std::move(serving));
  const runtime::AbortOnDrop handler_guard(handler.abort_handle());

  std::vector<char> buffer(pump_buffer_size);
  auto from_relay = pump_from_relay(inbound, *relay_end, &handler, setup.serve.drain_time);
  auto to_relay = pump_to_relay(*relay_end, data, setup.conn, setup.mark, std::span<char>(buffer));
  const auto first_error_stops = [](std::size_t, const error_code& ec) { return static_cast<bool>(ec); };
  auto pumping = runtime::run_both(std::move(from_relay), std::move(to_relay), first_error_stops);
  const runtime::BothEnded ended = co_await std::move(pumping);
  // A handler that drops the pipe abruptly once the relay ended its side closed the connection
  // as usual; one that does so before gave the connection up (its time limit, a failed
  // handshake, a failure), and so does a failure of either pump.
  const bool relay_ended = !ended.stopped[0] && !ended.errors[0];
  const bool let_go = ended.errors[1] == asio::error::connection_aborted;
  std::optional<std::string> last;
  if (relay_ended && let_go) {
    last = end_message(setup.conn);
  } else if (ended.errors[0] || ended.errors[1]) {
    last = reset_message(setup.conn, ResetCode::upstream_io_error);
  }
  if (last) {
    WsMessage message{WsMessage::Kind::text, std::move(*last), setup.conn, setup.mark, {}};
    auto sending = data.send(std::move(message));
    co_await std::move(sending);  // dropped once the session has gone
  }
  co_return setup.conn;
}

}  // namespace lanternquill::tunnel
