#include "tunnel/bridge.hpp"

#include "proxy/pipe.hpp"
#include "runtime/async.hpp"
#include "runtime/select.hpp"
#include "tunnel/messages.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <string_view>
#include <vector>

namespace lanternquill::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> pump_from_relay(runtime::Receiver<Inbound>& inbound, ByteStream& pipe) {
  for (;;) {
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

asio::awaitable<error_code> pump_to_relay(ByteStream& pipe, WsSender& data, std::uint32_t conn,
                                          std::shared_ptr<const ConnectionMark> mark, std::span<char> buffer) {
  for (;;) {
    auto [ec, n] = co_await pipe.read_some(buffer);
    if (ec) {
      co_return ec;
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
  auto [relay_end, proxy_end] = proxy::make_pipe(proxy::pipe_capacity);
  // The handler is a task of its own; its guard cancels it when the bridge ends in any way,
  // cancellation included.
  auto serving = proxy::serve_client(std::move(proxy_end), setup.acceptor, setup.settings, setup.provider, setup.serve);
  const runtime::AbortOnDrop proxy_task = setup.tasks->spawn_with_handle(runtime::spread(executor), std::move(serving));

  std::vector<char> buffer(pump_buffer_size);
  auto from_relay = pump_from_relay(inbound, *relay_end);
  auto to_relay = pump_to_relay(*relay_end, data, setup.conn, setup.mark, std::span<char>(buffer));
  auto pumping = runtime::run_both(std::move(from_relay), std::move(to_relay));
  if (const auto failed = co_await std::move(pumping); failed) {
    WsMessage reset{WsMessage::Kind::text, reset_message(setup.conn, ResetCode::upstream_io_error), setup.conn,
                    setup.mark};
    auto sending = data.send(std::move(reset));
    co_await std::move(sending);  // dropped once the session has gone
  }
  co_return setup.conn;
}

}  // namespace lanternquill::tunnel
