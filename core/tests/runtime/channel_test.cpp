/*
 * Tests the channel from make_channel: per-sender order across threads, try_send results, when the
 * channel counts as closed for each side, sends that wait for room, first_ready wake-ups,
 * cancellation during receive and send, and what happens to pending work when the runtime goes.
 * run_async drives a coroutine to its end from the test thread, and eventually polls a condition.
 * Short sleeps give spawned tasks time to start waiting before the test acts.
 */
#include "runtime/channel.hpp"
#include "runtime/join.hpp"
#include "runtime/select.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_async;

// Sender s sends the range from s*2000 to s*2000+1999 through a buffer of 8, so senders block
// often and interleave.
TEST(Channel, KeepsEachSendersOrderAcrossThreads) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(8);
  constexpr int per_sender = 2000;
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < 4; ++s) {
    senders.push_back(spawn_joinable(rt.executor(), [](Sender<int> out, int first) -> asio::awaitable<void> {
      for (int i = 0; i < per_sender; ++i) {
        co_await out.send(first + i);
      }
    }(tx, s * per_sender)));
  }
  // Without this, the receive loop below would never see the channel end.
  tx = Sender<int>();  // only the four senders keep the channel open
  auto received = run_async(rt, [](Receiver<int>& in) -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await in.receive()) {
      items.push_back(*item);
    }
    co_return items;
  }(rx));
  ASSERT_EQ(received.size(), 4U * per_sender) << "the channel ends only after every item was taken";
  std::vector<int> last(4, -1);
  for (int item : received) {
    // Integer division recovers the sender, so item 2500 belongs to sender 1. Items from one
    // sender must rise strictly, though different senders may interleave freely.
    const auto sender = static_cast<std::size_t>(item / per_sender);
    EXPECT_GT(item, last[sender]);
    last[sender] = item;
  }
}

// With capacity 2, two sends fill the buffer and the third reports full; one receive then makes
// room again.
TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheItem) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string item = "payload";
  EXPECT_EQ(tx.try_send(std::string("a")), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::string("b")), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(item)), TrySend::full);
  EXPECT_EQ(item, "payload") << "a refused item stays with the caller";
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(tx.try_send(std::move(item)), TrySend::sent);
  EXPECT_FALSE(tx.closed());

  std::string late = "late";
  // Dropping the only receiver closes the channel for senders, and try_send then reports closed
  // while leaving the item unmoved.
  rx = Receiver<std::string>();
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(std::move(late)), TrySend::closed);
  EXPECT_EQ(late, "late");

  // An unbounded channel never reports full, here checked with 100000 items queued and nothing
  // draining them.
  auto [unbounded_tx, unbounded_rx] = make_channel<int>(unbounded);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(unbounded_tx.try_send(int(i)), TrySend::sent);
  }
}

TEST(Channel, ClosesForTheReceiverAfterTheLastSenderAndTheLastItem) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  // A copy counts as one more sender, so the receiver only finishes after both copies are dropped
  // and the queue is empty.
  auto copy = tx;
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  ASSERT_EQ(copy.try_send(2), TrySend::sent);
  tx = Sender<int>();
  EXPECT_FALSE(rx.finished()) << "a copy still sends";
  copy = Sender<int>();
  EXPECT_FALSE(rx.finished()) << "items are still queued";
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_TRUE(rx.finished());

  // A receive that is already waiting ends when the last sender goes.
  auto second = make_channel<int>(1);
  // The task yields true when the receive ends without an item.
  auto waiting = spawn_joinable(rt.executor(), [](Receiver<int> in) -> asio::awaitable<bool> {
    co_return !(co_await in.receive()).has_value();
  }(std::move(second.second)));
  // The sleep lets the receive start waiting before the last sender is dropped.
  std::this_thread::sleep_for(10ms);
  second.first = Sender<int>();
  // value_or(false) makes a failed or cancelled task count as a failure.
  EXPECT_TRUE(run_async(rt, [](JoinHandle<bool> h) -> asio::awaitable<bool> { co_return (co_await h.wait()).value_or(false); }(waiting)));
}

TEST(Channel, SendWaitsForRoomAndLearnsOfADroppedReceiver) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  auto blocked = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<bool> {
    co_return co_await out.send(2);
  }(tx));
  std::this_thread::sleep_for(20ms);
  // The buffer of 1 already holds item 1, so the send of 2 must wait.
  EXPECT_FALSE(blocked.finished()) << "the buffer is full";
  EXPECT_EQ(rx.try_receive(), 1);
  // Taking item 1 frees the room, so the blocked send completes and item 2 is queued.
  ASSERT_TRUE(eventually([&] { return blocked.finished(); }));
  EXPECT_EQ(rx.try_receive(), 2);

  ASSERT_EQ(tx.try_send(3), TrySend::sent);
  auto refused = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<bool> {
    co_return co_await out.send(4);
  }(tx));
  std::this_thread::sleep_for(10ms);
  // The refused task waits on a full buffer holding item 3 when the receiver goes.
  rx = Receiver<int>();
  auto result = run_async(rt, [](JoinHandle<bool> h) -> asio::awaitable<std::optional<bool>> { co_return co_await h.wait(); }(refused));
  EXPECT_EQ(result, false) << "a waiting sender is told the receiver is gone";
  // With the receiver gone, a new send returns false without waiting.
  auto after = run_async(rt, [](Sender<int> out) -> asio::awaitable<bool> { co_return co_await out.send(5); }(tx));
  EXPECT_FALSE(after);
}

// A sender that waits for room with `first_ready` beside a blocked `send`: each item taken wakes
// both, and a dropped receiver makes it ready too.
TEST(Channel, ASendersWaitForRoomWakesWithEveryItemTakenAndWithTheReceiversEnd) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // A full buffer makes the sender not ready.
  EXPECT_FALSE(tx.ready());
  auto waiting = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<void> {
    // The wait only signals that room appeared; it does not hold the room, so try_send can still
    // see a full buffer.
    do {
      co_await first_ready(0, &out);
    } while (out.try_send(3) != TrySend::sent);  // the blocked send may take the room first
  }(tx));
  auto blocked = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<bool> {
    co_return co_await out.send(2);
  }(tx));
  EXPECT_EQ(rx.try_receive(), 1);
  // One receive frees room for exactly one of the two, so either may finish first.
  ASSERT_TRUE(eventually([&] { return waiting.finished() || blocked.finished(); }));
  std::multiset<int> taken;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] { return rx.ready(); }));
    taken.insert(*rx.try_receive());
  }
  ASSERT_TRUE(eventually([&] { return waiting.finished() && blocked.finished(); }));
  // A multiset is used because the order of 2 and 3 depends on which task won the room.
  EXPECT_EQ(taken, (std::multiset<int>{2, 3}));

  ASSERT_EQ(tx.try_send(4), TrySend::sent);
  auto refused = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<void> {
    co_await first_ready(0, &out);
  }(tx));
  // The buffer is still full with item 4, yet dropping the receiver must wake the first_ready wait
  // and make the sender ready.
  rx = Receiver<int>();
  EXPECT_TRUE(eventually([&] { return refused.finished(); }));
  EXPECT_TRUE(tx.ready());
}

// A receive cancelled at any moment either delivered its item or left it queued.
TEST(Channel, ACancelledReceiveNeverLosesAnItem) {
  // Even rounds send before the abort and odd rounds abort before the send. Each item must end
  // either in the task's result or in the queue, so the delivered list must read 0 to 299 in
  // order.
  Runtime rt(4);
  constexpr int rounds = 300;
  auto [tx, rx] = make_channel<int>(unbounded);
  // Shared so the receiver outlives each task and the test thread can still drain it.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  std::vector<int> delivered;
  for (int i = 0; i < rounds; ++i) {
    auto got = std::make_shared<std::optional<int>>();
    auto receiving = spawn_joinable(rt.executor(), [](std::shared_ptr<Receiver<int>> in,
                                                      std::shared_ptr<std::optional<int>> out) -> asio::awaitable<void> {
      *out = co_await in->receive();
    }(shared_rx, got));
    // Race the item against the cancellation: sometimes one wins, sometimes the other.
    if (i % 2 == 0) {
      ASSERT_EQ(tx.try_send(int(i)), TrySend::sent);
      receiving.abort();
    } else {
      receiving.abort();
      ASSERT_EQ(tx.try_send(int(i)), TrySend::sent);
    }
    // Waiting for the task to end ensures the result slot is no longer written when it is read.
    ASSERT_TRUE(eventually([&] { return receiving.finished(); }));
    if (got->has_value()) {
      delivered.push_back(**got);
    }
    // Items the cancelled receive did not take are still queued and are drained here.
    while (auto left = shared_rx->try_receive()) {
      delivered.push_back(*left);
    }
  }
  ASSERT_EQ(delivered.size(), std::size_t(rounds));
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(delivered[std::size_t(i)], i);
  }
}

// When the sender chosen to fill the room is cancelled, the room goes to the next waiting sender.
TEST(Channel, ACancelledSenderPassesTheRoomOn) {
  // Each round fills the buffer of 1 with item 0, then starts two senders with sleeps between them
  // so the first waits before the second. Aborting the first while the receive frees the room must
  // not strand that room, so item 2 must still arrive.
  Runtime rt(4);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto channel = make_channel<int>(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    ASSERT_EQ(tx.try_send(0), TrySend::sent);
    auto first = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<bool> { co_return co_await out.send(1); }(tx));
    std::this_thread::sleep_for(1ms);
    auto second = spawn_joinable(rt.executor(), [](Sender<int> out) -> asio::awaitable<bool> { co_return co_await out.send(2); }(tx));
    std::this_thread::sleep_for(1ms);
    // The receive wakes the first sender while it is being cancelled.
    first.abort();
    EXPECT_EQ(rx.try_receive(), 0);
    std::set<int> taken;
    ASSERT_TRUE(eventually([&] {
      // Item 1 may also arrive if the first send finished before its abort; the set accepts it.
      if (auto item = rx.try_receive()) {
        taken.insert(*item);
      }
      return taken.count(2) == 1;
    })) << "the room was lost";
    EXPECT_TRUE(eventually([&] { return first.finished() && second.finished(); }));
  }
}

// Counts the destruction of items, so the test sees that dropped items were freed.
struct Counted {
  // A moved-from object has an empty pointer, so only the live item counts its destruction.
  std::shared_ptr<std::atomic<int>> count;
  explicit Counted(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  Counted(Counted&&) noexcept = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() {
    if (count) {
      ++*count;
    }
  }
};

// Checks that a blocked send's item is freed when its runtime is destroyed and that a queued item
// is freed when its receiver is dropped.
TEST(Channel, PendingSendsAndReceivesGoWithTheRuntime) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  // Made before the runtime, so they outlive it.
  auto full = make_channel<Counted>(1);
  auto empty = make_channel<Counted>(1);
  {
    Runtime rt(2);
    ASSERT_EQ(full.first.try_send(Counted(freed)), TrySend::sent);
    spawn_detached(rt.executor(), [](Sender<Counted> out, std::shared_ptr<std::atomic<int>> c,
                                     std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
      ++*w;
      co_await out.send(Counted(c));
    }(full.first, freed, waiting));
    spawn_detached(rt.executor(), [](Receiver<Counted> in, std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
      ++*w;
      co_await in.receive();
    }(std::move(empty.second), waiting));
    // Both tasks raise the count just before they await, so reaching 2 means both are about to
    // block when the runtime is destroyed.
    ASSERT_TRUE(eventually([&] { return *waiting == 2; }));
  }
  // The blocked send went with its runtime, its item with it; the queued item goes with the
  // receiver, whose abandoned waiters it finishes without touching the runtime.
  EXPECT_EQ(*freed, 1);
  // Dropping the receiver frees the item queued before the runtime went, raising the count to 2.
  full.second = Receiver<Counted>();
  EXPECT_EQ(*freed, 2);
  // A null count keeps the refused item out of the tally.
  EXPECT_EQ(full.first.try_send(Counted(nullptr)), TrySend::closed);
}

}  // namespace
}  // namespace lanternquill::runtime
