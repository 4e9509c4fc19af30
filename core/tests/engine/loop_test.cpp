/*
 * Drives the engine's event loop and monitor through the RunningEngine fixture, with fake
 * listeners, tunnel and platform. Events are posted with send_and_wait, which returns once the
 * loop has handled them. The tests then check what the engine did: listeners started and ended on
 * ports, route updates handed to the tunnel, lines kept in the recent list and in events.jsonl,
 * and notices to subscribers. Monitor tests change the fake platform's links, names and routing
 * and wait for the published state. The plain tests run the loop directly on a log whose first
 * write fails, replay a folder's log after a restart, and check fallback_phone_name.
 */
#include "engine/detail/control.hpp"
#include "engine/detail/loop.hpp"
#include "engine/detail/record.hpp"
#include "engine/engine.hpp"
#include "engine/support.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lanternquill::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeListeners;
using testing::run_async;
using Started = FakeListeners::Started;

class Loop : public testing::RunningEngine {
 protected:
  // After this the event loop has done everything for the events posted before.
  void flush() { send_and_wait(Event{Event::TunnelChanged{TunnelStatus{}}}); }
};

TEST_F(Loop, AtStartTheKnownPhonesOfTheLogGetListenersAndTheTunnelItsRoutes) {
  testing::write_text(dir_.path() / "events.jsonl",
                      R"({"phoneSeen":{"udid":"A","name":"Anna"}})"
                      "\n"
                      R"({"phoneSeen":{"udid":"B","name":"Ben"}})"
                      "\n"
                      R"({"phoneSeen":{"udid":"C","name":"Cy"}})"
                      "\n"
                      R"({"phoneForgotten":{"udid":"B"}})"
                      "\n"
                      R"({"tunnelSet":{"on":true}})"
                      "\n");
  // The log is replayed at start: A, B and C took ports 7701, 7702 and 7703 in the order first
  // seen, and forgetting B removes only its listener.
  start();
  settle();
  // Unplugged phones included; the forgotten one keeps its port free.
  EXPECT_EQ(listeners_.started(), (std::vector<Started>{{"A", 7701}, {"C", 7703}}));
  const auto updates = tunnel_->updates();
  ASSERT_FALSE(updates.empty());
  // The first tunnel update carries the routes derived from the replayed state: one route each for
  // A and C, since B is forgotten.
  EXPECT_EQ(updates.front(), std::optional(state::tunnel_routes(engine_->state())));
  EXPECT_EQ(updates.front()->size(), 2U);
}

TEST_F(Loop, ARepeatedObservationPublishesNothingButIsStillAcknowledged) {
  start();
  settle();
  const std::vector<Link> links{testing::ready_link("A")};
  send_and_wait(testing::links_observed(links));
  std::atomic<int> notices{0};
  auto subscription = engine_->subscribe([&notices] { ++notices; });
  (void)subscription.take();
  const auto lines = recent().size();
  const auto updates = tunnel_->updates().size();

  // The observation matches the stored links, so nothing changes, yet the sender is still
  // released.
  send_and_wait(testing::links_observed(links));  // returns: the acknowledgement came
  EXPECT_EQ(notices, 1) << "nothing was published";
  EXPECT_EQ(recent().size(), lines);
  EXPECT_EQ(tunnel_->updates().size(), updates) << "no reconcile either";
  EXPECT_EQ(engine_->state().links, links);
}

TEST_F(Loop, TheTunnelGetsRoutesOnlyWhileOnWithAKnownPhone) {
  start();
  settle();
  send_and_wait(testing::tunnel_set(true));
  // With the tunnel on but no known phone, the update is nullopt: no routes at all, rather than an
  // empty map.
  EXPECT_EQ(tunnel_->updates().back(), std::nullopt) << "on, but no phone yet";
  send_and_wait(testing::seen("A", "Anna"));
  const auto routes = tunnel_->updates().back();
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 1U);
  // The route's value is the udid of the phone that serves it.
  EXPECT_EQ(routes->begin()->second, "A");

  // The same decision again is still a decision: logged, recorded, published, reconciled.
  const auto count = tunnel_->updates().size();
  const auto lines = recent().size();
  send_and_wait(testing::tunnel_set(true));
  // A repeated tunnel_set yields one more update with the same routes and one more recent line,
  // where a repeated observation yields none.
  EXPECT_EQ(tunnel_->updates().size(), count + 1);
  EXPECT_EQ(tunnel_->updates().back(), routes);
  EXPECT_EQ(recent().size(), lines + 1);

  send_and_wait(testing::tunnel_set(false));
  EXPECT_EQ(tunnel_->updates().back(), std::nullopt);
  // Only decisions reach events.jsonl; both tunnel_set(true) lines are kept in order.
  EXPECT_EQ(engine::read_log(dir_.path() / "events.jsonl"),
            (std::vector<Event>{testing::tunnel_set(true), testing::seen("A", "Anna"), testing::tunnel_set(true),
                                testing::tunnel_set(false)}));
}

TEST_F(Loop, ForgettingAbortsTheListenerAndTheSameUdidComesBackOnItsPort) {
  start();
  settle();
  send_and_wait(testing::seen("A", "Anna"));
  send_and_wait(testing::seen("B", "Ben"));
  // Unplugging is an observation; listeners live as long as the phone is known, not as long as it
  // is linked.
  send_and_wait(testing::links_observed({}));  // unplugging changes the state but keeps listeners
  EXPECT_EQ(listeners_.ended(7701), 0);

  send_and_wait(testing::forgotten("A"));
  // Forgetting ends the listener asynchronously, so the test waits for it instead of reading the
  // count at once.
  EXPECT_TRUE(listeners_.wait_ended(7701, 1));
  EXPECT_EQ(listeners_.ended(7702), 0);

  send_and_wait(testing::seen("A", "Anna again"));
  // The port follows the udid: A seen again starts on 7701, the port it had before being
  // forgotten, not a new one.
  EXPECT_EQ(listeners_.started(), (std::vector<Started>{{"A", 7701}, {"B", 7702}, {"A", 7701}}));
}

TEST_F(Loop, TheRecentListKeepsTheLast300LinesOfEveryKindOfEvent) {
  start();
  settle();
  // 301 events into a list of 300 drop the oldest, e0, so the first line kept is e1.
  for (int i = 0; i < 301; ++i) {
    engine_->send(Event{Event::ListenerFailed{9, "e" + std::to_string(i)}});
  }
  flush();
  const auto lines = recent();
  ASSERT_EQ(lines.size(), 300U);
  const std::string second = state::event_json(Event{Event::ListenerFailed{9, "e1"}});
  EXPECT_EQ(lines.front().substr(lines.front().size() - second.size()), second);
  // Every recent line is a 20-character prefix, one space, then the event's JSON.
  EXPECT_EQ(lines.front().size(), 20 + 1 + second.size()) << lines.front();
  EXPECT_EQ(lines.front()[20], ' ');
  // ListenerFailed is an observation, so it fills the recent list but never the decision log.
  EXPECT_TRUE(engine::read_log(dir_.path() / "events.jsonl").empty()) << "observations are never logged";
}

TEST_F(Loop, ManyConcurrentWaitersEachSeeTheirOwnEffect) {
  start();
  settle();
  // 100 detached coroutines each post their own phone and, once their own send_and_wait returns,
  // look for that phone in the state; any one missing is counted.
  const bool all = run_async(rt_, [](Engine e) -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto missing = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<runtime::Queue<int>>();
    constexpr int callers = 100;
    for (int i = 0; i < callers; ++i) {
      runtime::spawn_detached(executor, [](Engine en, int n, std::shared_ptr<std::atomic<int>> m,
                                           std::shared_ptr<runtime::Queue<int>> d) -> boost::asio::awaitable<void> {
        const std::string udid = "phone-" + std::to_string(n);
        auto posting = en.send_and_wait(testing::seen(udid, "P"));
        co_await std::move(posting);
        const auto known = state::known_phones(en.state().events);
        if (std::none_of(known.begin(), known.end(), [&](const KnownPhone& k) { return k.udid == udid; })) {
          ++*m;
        }
        d->push(n);
      }(e, i, missing, done));
    }
    for (int i = 0; i < callers; ++i) {
      // One pop per caller, so the coroutine returns only after all 100 have checked.
      co_await done->pop();
    }
    co_return *missing == 0;
  }(*engine_));
  EXPECT_TRUE(all);
  EXPECT_EQ(state::known_phones(engine_->state().events).size(), 100U);
}

TEST_F(Loop, StartingTwiceFailsAndStartsNothing) {
  start();
  auto again = engine_->start(rt_.executor(), seams());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the engine already started");
}

TEST(Start, AFailedStartDropsTheQueueSoLaterSendersAreReleasedAtOnce) {
  runtime::Runtime rt(2);
  testing::TempDir tmp;
  // This live control socket in the folder makes the engine's own bind fail with the
  // already-running error.
  auto other = bind_control_socket(tmp.path(), rt.executor());  // another engine answers there
  ASSERT_TRUE(other);
  auto opened = Engine::open(tmp.path());
  ASSERT_TRUE(opened);
  const Engine engine = *opened;
  auto started = engine.start(rt.executor());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "LanternQuill is already running");
  // The failed attempt still counts as the start, so a second attempt is refused with the
  // already-started error.
  auto again = engine.start(rt.executor());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the engine already started");
  engine.send(testing::tunnel_set(true));  // dropped
  // The five-second bound shows that send_and_wait does not hang once the queue is gone; the event
  // is dropped unapplied.
  run_async(rt, [](Engine e) -> boost::asio::awaitable<void> {
    auto posting = e.send_and_wait(testing::tunnel_set(true));
    co_await std::move(posting);
  }(engine), std::chrono::seconds(5));
  EXPECT_TRUE(engine.state().events.empty());
}

TEST_F(Loop, TheMonitorNamesNewPhonesAndFallsBackToTheUdidsEnd) {
  Link locked{"00008030-001A2B3C4D5E6F7A", std::nullopt, std::nullopt, std::nullopt, BlockReason::macLocked};
  // Only links whose fields are all empty go unnamed; the locked link, with its block reason, is
  // still named and becomes known.
  Link off{"OFF-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};  // hotspot off: not named
  platform_->set_links({testing::ready_link("A1B2C3D4", "en5"), locked, testing::ready_link("xyz", "en6"), off});
  platform_->set_name("A1B2C3D4", "Anna's iPhone");
  platform_->set_routing(Routing{{NetworkService{"iPhone USB", "en5", true, true, false}}, "en5"});
  start();
  // Names are asked beside the pass, one phone after the other in link order.
  const auto state =
      wait_for([](const State& s) { return s.routing.has_value() && state::known_phones(s.events).size() == 3; });
  const auto known = state::known_phones(state.events);
  EXPECT_EQ(known, (std::vector<KnownPhone>{{"A1B2C3D4", "Anna's iPhone", 7701},
                                            {"00008030-001A2B3C4D5E6F7A", "iPhone 6F7A", 7702},
                                            {"xyz", "iPhone xyz", 7703}}));
  // A phone that is already known is not asked again on later passes, so each of the three is
  // asked exactly once.
  EXPECT_EQ(platform_->name_calls().size(), 3U) << "each new phone is named once";
  EXPECT_EQ(state::warnings(state).size(), 1U);
}

// A phone that takes its time to tell its name (or never does) holds up nothing else: the
// monitor still sees links come and go and the routing change, and records the phone once it
// has its answer.
TEST_F(Loop, TheMonitorKeepsObservingWhileAPhoneIsBeingNamed) {
  // Name requests now block until released, so the first pass's question about SLOW stays
  // unanswered.
  platform_->hold_names();
  platform_->set_links({testing::ready_link("SLOW", "en5")});
  platform_->set_name("SLOW", "Slow iPhone");
  // A 20 ms monitor period makes the passes that observe the unplug and the new routing come
  // quickly.
  start(20ms);
  ASSERT_TRUE(platform_->wait_asked("SLOW"));
  platform_->set_links({});
  wait_for([](const State& s) { return s.links.empty(); });  // the unplug is seen
  const Routing moved{{NetworkService{"Wi-Fi", "en0", false, true, false}}, "en0"};
  platform_->set_routing(moved);
  wait_for([&](const State& s) { return s.routing == moved; });
  // SLOW stays unknown while its name is held, even though its link is already gone.
  EXPECT_TRUE(state::known_phones(engine_->state().events).empty()) << "still being named";
  platform_->release_names();
  const auto named = wait_for([](const State& s) { return !state::known_phones(s.events).empty(); });
  // Once released, the held answer records SLOW with its platform name and the first free port.
  EXPECT_EQ(state::known_phones(named.events), (std::vector<KnownPhone>{{"SLOW", "Slow iPhone", 7701}}));
  EXPECT_EQ(platform_->name_calls(), std::vector<std::string>{"SLOW"}) << "asked once";
}

TEST_F(Loop, TheMonitorObservesAgainEveryPeriod) {
  start(20ms);
  settle();  // the first pass saw no phone
  platform_->set_links({testing::ready_link("A")});
  const auto state = wait_for([](const State& s) { return !state::known_phones(s.events).empty(); });
  EXPECT_EQ(state.links.size(), 1U);
}

// A platform read that fails is no answer: the phones keep their status and the routing stays,
// and the failure is told on standard error.
TEST_F(Loop, AFailedPlatformReadKeepsTheLastLinksAndRoutingAndIsTold) {
  testing::write_text(dir_.path() / "events.jsonl", R"({"phoneSeen":{"udid":"A","name":"Anna"}})" "\n");
  const Routing routing{{NetworkService{"Wi-Fi", "en0", false, true, false}}, "en0"};
  platform_->set_links({testing::ready_link("A")});
  platform_->set_routing(routing);
  start(20ms);
  const auto before = wait_for([&](const State& s) { return !s.links.empty() && s.routing == routing; });
  // A replayed, ready phone: the status that a failed read must leave as it was.
  ASSERT_EQ(state::phone_entries(before, std::nullopt).at(0).status, PhoneStatus::ready);

  ::testing::internal::CaptureStderr();
  // The failed reads from here on are counted from these two values, so the wait covers passes
  // that began after the failure was switched on.
  platform_->fail_reads(true);
  const int links = platform_->links_calls();
  const int routings = platform_->routing_calls();
  // Two passes failed, and what the first one posted (if anything) has been applied.
  const bool passed = testing::eventually(
      [&] { return platform_->links_calls() >= links + 2 && platform_->routing_calls() >= routings + 2; });
  // The state is read while reads still fail, before the platform is restored, so a later good
  // pass cannot hide the result.
  const State after = engine_->state();
  platform_->fail_reads(false);
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(passed);

  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.routing, routing);
  // A failed links read is not an empty link list, so A is not shown as unplugged.
  EXPECT_EQ(state::phone_entries(after, std::nullopt).at(0).status, PhoneStatus::ready) << "not unplugged";
  EXPECT_NE(told.find("lanternquill: cannot read the phone links: the blocking job failed: the platform does not answer\n"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("lanternquill: cannot read the routing: the blocking job failed: the platform does not answer\n"),
            std::string::npos)
      << told;
}

TEST(FallbackName, TakesTheLastFourCharacters) {
  struct Case {
    const char* udid;
    const char* name;
  };
  // An empty udid gives the bare prefix. The non-ASCII cases expect whole multi-byte characters to
  // be kept, so characters are counted, not bytes.
  for (const auto& c : {Case{"00008030-001A2B3C4D5E6F7A", "iPhone 6F7A"}, Case{"abc", "iPhone abc"},
                        Case{"", "iPhone "}, Case{"id-\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f", "iPhone \xc3\x84\xc3\x96\xc3\x9c\xc3\x9f"},
                        Case{"x\xf0\x9f\x93\xb1yz\xe2\x82\xac", "iPhone \xf0\x9f\x93\xb1yz\xe2\x82\xac"}}) {
    SCOPED_TRACE(c.udid);
    EXPECT_EQ(fallback_phone_name(c.udid), c.name);
  }
}

// The loop driven directly, with a decision log whose writes fail.
TEST(EventLoop, AFailedDecisionLineStillPublishesAndTheNextLineIsClean) {
  runtime::Runtime rt(2);
  testing::TempDir tmp;
  auto opened = Engine::open(tmp.path());
  ASSERT_TRUE(opened);
  Engine engine = *opened;
  // The loop's startup is taken out under its mutex, so the engine runs no loop of its own and
  // this test drives the only one.
  std::optional<Startup> taken;
  {
    std::lock_guard lock(engine.inner()->startup.mutex);
    taken.swap(engine.inner()->startup.value);
  }
  ASSERT_TRUE(taken);
  bool fail = true;
  // The writer fails only its first call, with EIO, and writes through normally afterwards.
  LogFile log(os::Fd(::dup(taken->log.fd())), [&fail](int fd, const void* data, std::size_t size) -> ssize_t {
    if (fail) {
      fail = false;
      errno = EIO;
      return -1;
    }
    return ::write(fd, data, size);
  });
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  // The Seams argument is left empty, so no listener is started here; only the log and the fake
  // tunnel are exercised.
  runtime::spawn_detached(rt.executor(), event_loop(engine, std::move(taken->events_rx), std::move(log), tunnel, {}));

  ::testing::internal::CaptureStderr();
  run_async(rt, [](Engine e) -> boost::asio::awaitable<void> {
    auto first = e.send_and_wait(testing::tunnel_set(true));
    co_await std::move(first);
  }(engine));
  const auto complaint = ::testing::internal::GetCapturedStderr();
  // A failed log write is reported on standard error, while the event is still applied and
  // published.
  EXPECT_EQ(complaint, "lanternquill: cannot write events.jsonl: " + Error::os(EIO).message() + "\n");
  EXPECT_TRUE(state::tunnel_on(engine.state().events)) << "the change stands";

  run_async(rt, [](Engine e) -> boost::asio::awaitable<void> {
    auto second = e.send_and_wait(testing::seen("A", "N"));
    co_await std::move(second);
  }(engine));
  // The file holds only the second line: the failed write left no partial line in front of it.
  EXPECT_EQ(testing::read_text(tmp.path() / "events.jsonl"), state::event_json(testing::seen("A", "N")) + "\n");
}

TEST(Restart, ReplaysTheDecisionsSamePhonesSamePorts) {
  testing::TempDir tmp;
  FakeListeners listeners;
  // Each run has its own Runtime and Engine on the same folder, so the second run starts only from
  // what the first run wrote to events.jsonl.
  const auto run = [&](const std::vector<Event>& decisions) {
    runtime::Runtime rt(2);
    auto opened = Engine::open(tmp.path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (!opened) {
      return std::vector<KnownPhone>{};
    }
    Engine engine = *opened;
    Seams seams;
    seams.listen = listeners.factory();
    EXPECT_TRUE(engine.start(rt.executor(), std::move(seams), Timing{std::chrono::hours(1)}));
    for (const auto& decision : decisions) {
      run_async(rt, [](Engine e, Event ev) -> boost::asio::awaitable<void> {
        auto posting = e.send_and_wait(std::move(ev));
        co_await std::move(posting);
      }(engine, decision));
    }
    run_async(rt, [](Engine e) -> boost::asio::awaitable<void> {
      // The harmless TunnelChanged ensures every decision has been applied before the known phones
      // are read.
      auto posting = e.send_and_wait(Event{Event::TunnelChanged{TunnelStatus{}}});
      co_await std::move(posting);
    }(engine));
    return state::known_phones(engine.state().events);
  };
  const auto before = run({testing::seen("A", "Anna"), testing::seen("B", "Ben"), testing::seen("C", "Cy"),
                           testing::forgotten("B")});
  const auto after = run({});
  EXPECT_EQ(after, before);
  EXPECT_EQ(after, (std::vector<KnownPhone>{{"A", "Anna", 7701}, {"C", "Cy", 7703}}));
  // The second run brought the listeners up on the same ports, before any event.
  const auto started = listeners.started();
  ASSERT_GE(started.size(), 2U);
  // The last two starts belong to the second run, which brought up A and C from the replayed log
  // alone, on their old ports.
  EXPECT_EQ(std::vector<Started>(started.end() - 2, started.end()), (std::vector<Started>{{"A", 7701}, {"C", 7703}}));
}

}  // namespace
}  // namespace lanternquill::engine
