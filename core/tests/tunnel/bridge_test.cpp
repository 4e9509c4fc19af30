// The two pumps of a relayed connection, each on an in-memory pipe: what leaves for the relay
// (frames of at most 32768 bytes, then "end"), and what the relay's items do to the pipe.
#include "tunnel/detail/bridge.hpp"

#include "proxy/sockets.hpp"
#include "runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "tunnel/detail/messages.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tunnel::Inbound;
using tunnel::WsMessage;

// What the pump to the relay queued for `written` bytes the proxy side wrote and then ended:
// each message as "binary {size}" or its text, and how the pump ended.
struct Queued {
  std::vector<std::string> messages;
  std::string payload;  // the frames' payloads joined
  error_code end;
};

// How the proxy side lets go after writing: it shuts its sending half down, closes its end
// without that, or shuts down and then closes.
enum class Letting { shut_down, closed, shut_down_then_closed };

asio::awaitable<Queued> pump_out(std::string written, bool close_queue, Letting letting = Letting::shut_down) {
  auto [relay_side, proxy_side] = runtime::make_pipe(runtime::pipe_capacity);
  auto [data_tx, data_rx] = runtime::make_channel<WsMessage>(tunnel::data_queue_capacity);
  if (auto ec = co_await proxy_side->write_all(written); ec) {
    throw boost::system::system_error(ec);
  }
  if (letting != Letting::closed) {
    co_await proxy_side->shutdown_send();
  }
  if (letting != Letting::shut_down) {
    proxy_side->close();
  }
  if (close_queue) {
    data_rx = {};
  }
  std::vector<char> buffer(tunnel::pump_buffer_size);
  Queued queued;
  queued.end = co_await tunnel::pump_to_relay(*relay_side, data_tx, 5, nullptr, buffer);
  while (auto message = data_rx.try_receive()) {
    EXPECT_EQ(message->conn, 5U);
    if (message->kind == WsMessage::Kind::binary) {
      queued.messages.push_back("binary " + std::to_string(message->payload.size()));
      const auto frame = tunnel::read_binary_frame(message->payload);
      EXPECT_TRUE(frame && frame->conn == 5);
      queued.payload.append(frame->payload);
    } else {
      queued.messages.push_back(message->payload);
    }
  }
  co_return queued;
}

TEST(PumpToRelay, EachReadBecomesOneFrameOfAtMost32768BytesAndTheEndBecomesEnd) {
  runtime::Runtime rt(1);
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::string> messages;
  };
  const std::string end = R"({"type":"end","conn":5})";
  const Case cases[] = {
      {"a full pipe gives two full frames", 65536, {"binary 32772", "binary 32772", end}},
      {"ten bytes give one frame of 14", 10, {"binary 14", end}},
      {"nothing gives the end alone", 0, {end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = testing::pattern(c.size);
    const auto queued = testing::run_async(rt, pump_out(written, false));
    EXPECT_FALSE(queued.end) << queued.end.message();
    EXPECT_EQ(queued.messages, c.messages);
    EXPECT_TRUE(queued.payload == written);
  }
}

TEST(PumpToRelay, AProxySideThatClosesWithoutShuttingDownSendsNoEnd) {
  runtime::Runtime rt(1);
  const std::string written = testing::pattern(40000);
  const auto abrupt = testing::run_async(rt, pump_out(written, false, Letting::closed));
  EXPECT_EQ(abrupt.end, asio::error::connection_aborted);
  EXPECT_EQ(abrupt.messages, (std::vector<std::string>{"binary 32772", "binary 7236"})) << "what it wrote, no end";
  EXPECT_TRUE(abrupt.payload == written);
  const auto orderly = testing::run_async(rt, pump_out("bytes", false, Letting::shut_down_then_closed));
  EXPECT_FALSE(orderly.end) << orderly.end.message();
  EXPECT_EQ(orderly.messages, (std::vector<std::string>{"binary 9", R"({"type":"end","conn":5})"}));
}

TEST(PumpToRelay, AClosedDataQueueEndsItWithAnError) {
  runtime::Runtime rt(1);
  const auto queued = testing::run_async(rt, pump_out("bytes", true));
  EXPECT_EQ(queued.end, asio::error::broken_pipe);
}

// Feeds `items` to the pump from the relay, closes the queue, and lets the pump run to its end;
// then writes "|after" on the relay side, which only a pipe whose sending half the pump left
// open takes, and reads everything the proxy side gets.
struct Delivered {
  error_code pump;
  std::string bytes;
};

asio::awaitable<Delivered> pump_in(std::vector<Inbound> items, bool drop_proxy_side) {
  auto [relay_side, proxy_side] = runtime::make_pipe(runtime::pipe_capacity);
  auto [inbound_tx, inbound_rx] = runtime::make_channel<Inbound>(tunnel::inbound_capacity);
  for (auto& item : items) {
    EXPECT_EQ(inbound_tx.try_send(std::move(item)), runtime::TrySend::sent);
  }
  inbound_tx = {};
  if (drop_proxy_side) {
    proxy_side.reset();
  }
  Delivered delivered;
  delivered.pump = co_await tunnel::pump_from_relay(inbound_rx, *relay_side);
  if (!proxy_side) {
    co_return delivered;
  }
  co_await relay_side->write_all("|after");
  relay_side.reset();
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await proxy_side->read_some(std::span<char>(chunk, sizeof chunk));
    if (ec || n == 0) {
      break;
    }
    delivered.bytes.append(chunk, n);
  }
  co_return delivered;
}

Inbound data(std::string bytes) { return Inbound{Inbound::Data{std::move(bytes)}}; }
Inbound end() { return Inbound{Inbound::End{}}; }

TEST(PumpFromRelay, WritesEachItemInOrderAndEndsAsTheRelaySays) {
  runtime::Runtime rt(1);
  struct Case {
    const char* name;
    std::vector<Inbound> items;
    bool drop_proxy_side;
    error_code pump;
    std::string read;
  };
  const std::vector<Case> cases{
      {"the relay's end shuts the sending half down after the bytes",
       {data("hello"), data(""), data(" world"), end(), data("never")},
       false,
       {},
       "hello world"},
      {"a closed queue ends it quietly and leaves the pipe open", {data("abc")}, false, {}, "abc|after"},
      {"an empty item writes nothing", {data(""), end()}, false, {}, ""},
      {"a proxy side that is gone fails the write", {data("abc")}, true, asio::error::broken_pipe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto delivered = testing::run_async(rt, pump_in(c.items, c.drop_proxy_side));
    EXPECT_EQ(delivered.pump, c.pump) << delivered.pump.message();
    EXPECT_EQ(delivered.bytes, c.read);
  }
}

// The pump from the relay beside a handler on the proxy side that lets go (as `letting` says)
// and ends before the relay has said anything; `relay_end` then comes from the relay.
asio::awaitable<error_code> pump_beside_handler(Letting letting, std::chrono::hours linger, bool relay_end) {
  const auto executor = co_await asio::this_coro::executor;
  auto [relay_side, proxy_side] = runtime::make_pipe(runtime::pipe_capacity);
  auto [inbound_tx, inbound_rx] = runtime::make_channel<Inbound>(tunnel::inbound_capacity);
  auto handler = runtime::spawn_joinable(
      executor, [](std::unique_ptr<runtime::PipeEnd> end, Letting how) -> asio::awaitable<void> {
        if (how != Letting::closed) {
          co_await end->shutdown_send();
        }
      }(std::move(proxy_side), letting));
  co_await handler.wait();
  if (relay_end) {
    EXPECT_EQ(inbound_tx.try_send(end()), runtime::TrySend::sent);
  }
  co_return co_await tunnel::pump_from_relay(inbound_rx, *relay_side, &handler, linger);
}

TEST(PumpFromRelay, AHandlerThatEndedFirstEndsItAtOnceWhenAbruptElseAfterItsLinger) {
  runtime::Runtime rt(1);
  using std::chrono::hours;
  struct Case {
    const char* name;
    Letting letting;
    hours linger;
    bool relay_end;
    error_code pump;
  };
  const std::vector<Case> cases{
      {"an abrupt end is given up at once", Letting::closed, hours(1), false, asio::error::connection_aborted},
      {"an orderly end waits for the relay's end", Letting::shut_down_then_closed, hours(1), true, {}},
      {"an orderly end without the relay's end is given up after the linger", Letting::shut_down_then_closed,
       hours(0), false, asio::error::connection_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_async(rt, pump_beside_handler(c.letting, c.linger, c.relay_end)), c.pump);
  }
}

}  // namespace
}  // namespace lanternquill::tunnel
