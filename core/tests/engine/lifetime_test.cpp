// The engine's lifetime as the application sees it: following the published state, and stopping.
#include "engine/engine.hpp"
#include "engine/support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lanternquill::engine {
namespace {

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
  next->stop();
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
