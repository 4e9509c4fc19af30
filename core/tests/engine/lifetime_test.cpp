// The engine's lifetime as the application sees it: following the published state, and stopping.
#include "engine/engine.hpp"
#include "engine/support.hpp"
#include "proxy/proxy.hpp"
#include "proxy/sockets.hpp"
#include "support/eventually.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/test_relay.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

// What a real listener and a real tunnel registry need of the engine, as the application gives
// it.
class EngineHost final : public proxy::ListenerHost, public tunnel::TunnelHost {
 public:
  explicit EngineHost(Engine engine) : engine_(std::move(engine)) {}
  void send(Event event) override { engine_.send(std::move(event)); }
  UpstreamProvider upstream_provider(const std::string& udid) override { return engine_.upstream_provider(udid); }
  Secret secret() override { return engine_.state().secret; }
  asio::any_io_executor executor() override { return engine_.executor(); }

 private:
  Engine engine_;
};

// The registry as the engine drives it; the test keeps a handle on it too.
class RegistrySeam final : public engine::TunnelRegistry {
 public:
  explicit RegistrySeam(tunnel::Tunnel tunnel) : tunnel_(std::move(tunnel)) {}
  void update(std::optional<std::map<std::string, std::string>> routes) override { tunnel_.update(std::move(routes)); }
  void stop() override { tunnel_.stop(); }

 private:
  tunnel::Tunnel tunnel_;
};

// Dials that never connect: each waits until its connection is cancelled, and then takes its
// time to unwind (many turns of its thread). Counts the dials begun and those whose frames are
// gone.
struct ParkedDials {
  std::atomic<int> begun{0};
  std::atomic<int> gone{0};

  static asio::awaitable<boost::system::result<std::unique_ptr<proxy::ByteStream>, proxy::UpstreamError>> dial(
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

// Nothing of a stopped engine runs on: not a connection of its listeners, not a task of its
// tunnel registry (a session with a relayed connection open), not an identity job waiting for a
// relay that does not answer. The next engine on the folder has it to itself.
TEST_F(Lifetime, StopReturnsOnceItsConnectionsTunnelTasksAndIdentityJobsHaveEnded) {
  testing::write_text(dir_.path() / "events.jsonl", R"({"phoneSeen":{"udid":"A","name":"Anna"}})" "\n"
                                                     R"({"phoneSeen":{"udid":"B","name":"Ben"}})" "\n"
                                                     R"({"tunnelSet":{"on":true}})" "\n");
  testing::TestRelay relay;
  // The first route provisions the identity; the second one's renewal gets no answer.
  testing::RelayReply silent;
  silent.silent = true;
  relay.push_reply(testing::RelayCall::status, silent);

  const std::uint16_t port = testing::free_port();
  auto dials = std::make_shared<ParkedDials>();
  std::optional<tunnel::Tunnel> tunnel;
  auto seams = this->seams();
  seams.listen = [port, dials](const Engine& engine, std::string udid, std::uint16_t) {
    if (udid != "A") {
      return runtime::AbortOnDrop();
    }
    proxy::ListenOptions options;
    options.serve.dialer = [dials](std::string, std::uint16_t) { return ParkedDials::dial(dials); };
    return engine.spawn(proxy::listen(std::make_shared<EngineHost>(engine), std::move(udid), port, options));
  };
  seams.tunnel = [&relay, &tunnel](const Engine& engine) {
    tunnel.emplace(tunnel::Tunnel::make(std::make_shared<EngineHost>(engine), engine.directory(), relay.settings(),
                                        tunnel::supervisor()));
    return std::make_shared<RegistrySeam>(*tunnel);
  };
  auto opened = Engine::open(dir_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  engine_.emplace(*opened);
  ASSERT_TRUE(engine_->start(rt_.executor(), seams, engine::Timing{1h, 10s}));

  // A local connection, dialling.
  int client = -1;
  ASSERT_TRUE(testing::eventually([&] { return (client = testing::connect_to(port)) >= 0; }));
  ASSERT_TRUE(testing::send_all(client, "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n"));
  ASSERT_TRUE(testing::eventually([&] { return dials->begun == 1; }));
  // A relayed connection, through the session of the route that attached.
  std::optional<testing::SocketSession> session;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& seen : relay.sockets()) {
      if (seen.attached && seen.open) {
        session = seen;
      }
    }
    return session.has_value();
  }));
  auto context = testing::client_context(relay.ca_pem());
  auto remote = testing::remote_client(relay, session->id, 1, session->route + "." + session->hostname, context,
                                       rt_.executor());
  ASSERT_FALSE(testing::run_async(rt_, testing::client_handshake(*remote)));
  // The other route's identity job, waiting for its answer.
  ASSERT_TRUE(testing::eventually([&] {
    const auto requests = relay.requests();
    return std::any_of(requests.begin(), requests.end(), [](const testing::RelayRequest& r) { return r.method == "GET"; });
  }));

  engine_->stop();
  EXPECT_EQ(dials->gone, 1) << "the local connection had ended";
  const auto& registry = *tunnel->inner();
  EXPECT_EQ(registry.tasks.size(), 0U) << "no task of the tunnel registry is left";
  EXPECT_EQ(registry.jobs.running(), 0U) << "no identity job is left";
  EXPECT_EQ(testing::receive(client), "") << "the local client was let go without a reply";
  auto [end, bytes] = testing::run_async(rt_, testing::client_receive_all(*remote));
  EXPECT_TRUE(end) << "the relayed connection ended";

  auto next = Engine::open(dir_.path());
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(next->start(rt_.executor()));
  next->stop();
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
