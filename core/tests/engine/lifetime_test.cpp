// The engine's lifetime as the application sees it: following the published state, and stopping.
#include "engine/engine.hpp"
#include "engine/support.hpp"
#include "proxy/listener.hpp"
#include "proxy/sockets.hpp"
#include "support/eventually.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>

namespace lanternquill::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::converse;

class Lifetime : public testing::RunningEngine {};

TEST_F(Lifetime, ASubscriberHearsAtOnceThenOnceUntilItTakesTheLatest) {
  platform_->set_routing(std::nullopt);  // the monitor's passes publish nothing
  start();
  std::atomic<int> notices{0};
  auto subscription = engine_->subscribe([&notices] { ++notices; });
  EXPECT_EQ(notices, 1) << "the state published so far, at once";
  EXPECT_TRUE(subscription.take()->events.empty());

  send_and_wait(testing::seen("A", "Anna"));
  EXPECT_EQ(notices, 2);
  send_and_wait(testing::seen("B", "Ben"));
  send_and_wait(testing::tunnel_set(true));
  EXPECT_EQ(notices, 2) << "changes before the subscriber looked are one notice";
  const auto latest = subscription.take();
  EXPECT_EQ(latest->events, (std::vector<Event>{testing::seen("A", "Anna"), testing::seen("B", "Ben"),
                                                testing::tunnel_set(true)}));

  send_and_wait(testing::tunnel_set(false));
  EXPECT_EQ(notices, 3) << "taking re-armed the notice";
}

TEST_F(Lifetime, StopEndsTheTasksClosesTheSocketAndReleasesTheLock) {
  testing::write_text(dir_.path() / "events.jsonl", R"({"phoneSeen":{"udid":"A","name":"Anna"}})" "\n");
  start();
  settle();
  ASSERT_EQ(listeners_.started().size(), 1U);
  ASSERT_TRUE(converse(dir_.path(), "\"status\"\n"));
  std::atomic<int> notices{0};
  auto subscription = engine_->subscribe([&notices] { ++notices; });
  (void)subscription.take();

  engine_->stop();
  EXPECT_EQ(listeners_.ended(7701), 1) << "the listener the engine started ended before stop returned";
  EXPECT_EQ(tunnel_->stops(), 1) << "and the tunnel registry was stopped";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "control.sock"));
  EXPECT_EQ(converse(dir_.path(), "\"status\"\n"), std::nullopt) << "nobody answers any more";
  const auto calls = platform_->routing_calls();

  // The old handle lives on, yet the folder is free for the next engine.
  auto next = Engine::open(dir_.path());
  ASSERT_TRUE(next) << next.error().message();

  send_and_wait(testing::seen("B", "Ben"));  // dropped, and the sender released at once
  EXPECT_EQ(notices, 1) << "only the first notice, from before the stop";
  EXPECT_EQ(engine_->state().events.size(), 1U) << "the last published state stays readable";
  EXPECT_EQ(platform_->routing_calls(), calls) << "the monitor is gone";
  auto again = engine_->start(rt_.executor(), seams());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the engine has stopped");
  EXPECT_TRUE(engine_->spawn([]() -> boost::asio::awaitable<void> { co_return; }()).finished()) << "runs nothing";
  engine_->stop();  // a second stop changes nothing
  EXPECT_EQ(tunnel_->stops(), 1);
  next->stop();
}

// What a real listener needs of the engine, as the application gives it.
class EngineHost final : public ListenerHost {
 public:
  explicit EngineHost(Engine engine) : engine_(std::move(engine)) {}
  void send(Event event) override { engine_.send(std::move(event)); }
  UpstreamProvider upstream_provider(const std::string& udid) override { return engine_.upstream_provider(udid); }

 private:
  Engine engine_;
};

// Dials that never connect: each waits until its connection is cancelled, and then takes its
// time to unwind (many turns of its thread). Counts the dials begun and those whose frames are
// gone.
struct ParkedDials {
  std::atomic<int> begun{0};
  std::atomic<int> gone{0};

  static asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>, UpstreamError>> dial(
      std::shared_ptr<ParkedDials> self) {
    struct Gone {
      std::shared_ptr<ParkedDials> self;
      ~Gone() { ++self->gone; }
    } gone{self};
    ++self->begun;
    std::exception_ptr cancelled;
    try {
      co_await runtime::sleep_for(1h);
    } catch (...) {
      cancelled = std::current_exception();
    }
    co_await runtime::ignore_cancellation();
    const auto executor = co_await asio::this_coro::executor;
    for (int turn = 0; turn < 1000; ++turn) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    std::rethrow_exception(cancelled);
  }
};

// The port's connections belong to the engine too: `stop` returns once they have ended.
TEST_F(Lifetime, StopWaitsForTheConnectionsOfTheListenersItStarted) {
  testing::write_text(dir_.path() / "events.jsonl", R"({"phoneSeen":{"udid":"A","name":"Anna"}})" "\n");
  const std::uint16_t port = testing::free_port();
  auto dials = std::make_shared<ParkedDials>();
  auto seams = this->seams();
  seams.listen = [port, dials](const Engine& engine, std::string udid, std::uint16_t) {
    ListenOptions options;
    options.serve.dialer = [dials](std::string, std::uint16_t) { return ParkedDials::dial(dials); };
    return engine.spawn(proxy::listen(std::make_shared<EngineHost>(engine), std::move(udid), port, options));
  };
  auto opened = Engine::open(dir_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  engine_.emplace(*opened);
  ASSERT_TRUE(engine_->start(rt_.executor(), seams, engine::Timing{1h, 10s}));

  int client = -1;
  ASSERT_TRUE(testing::eventually([&] { return (client = testing::connect_to(port)) >= 0; }));
  ASSERT_TRUE(testing::send_all(client, "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n"));
  ASSERT_TRUE(testing::eventually([&] { return dials->begun == 1; })) << "the connection is dialling";

  engine_->stop();
  EXPECT_EQ(dials->gone, 1) << "the connection had ended before stop returned";
  EXPECT_EQ(testing::receive(client), "") << "and closed without a reply";
  EXPECT_EQ(testing::connect_to(port), -1) << "the port takes no connection";
  ::close(client);
}

TEST(Stop, AnEngineThatNeverStartedReleasesItsLock) {
  testing::TempDir tmp;
  auto engine = Engine::open(tmp.path());
  ASSERT_TRUE(engine);
  engine->stop();
  EXPECT_TRUE(Engine::open(tmp.path())) << "the lock went with stop, not with the last handle";
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "control.sock"));
}

}  // namespace
}  // namespace lanternquill::engine
