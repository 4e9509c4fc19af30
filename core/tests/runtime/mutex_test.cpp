/*
 * Tests AsyncMutex: waiters get the permit one at a time in arrival order, a permit moved to a
 * pool thread can be released there, a cancelled waiter gets nothing, and a release that races a
 * cancellation leaves the lock free. Permits are objects returned by lock and try_lock; releasing
 * or dropping one frees the lock, and LockWaiter spawns a task that waits for the lock and then
 * holds it.
 */
#include "runtime/mutex.hpp"

#include "runtime/async.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

template <class Condition>
bool eventually(Condition condition) {
  // Polls up to 3000 times, 10 ms apart (about 30 s), then checks once more.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

struct Order {
  std::mutex mutex;
  std::vector<int> entered;
};

// The permit is held across the sleep and freed when the frame ends, so the next waiter cannot
// enter before this one finishes.
asio::awaitable<void> take_and_note(AsyncMutex& lock, std::shared_ptr<Order> order, int who) {
  auto permit = co_await lock.lock();
  {
    std::lock_guard guard(order->mutex);
    order->entered.push_back(who);
  }
  co_await sleep_for(1ms);
}

TEST(AsyncMutex, WaitersTakeThePermitOneAtATimeInTheOrderTheyCame) {
  Runtime rt(2);
  AsyncMutex lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());
  auto order = std::make_shared<Order>();
  std::vector<AbortOnDrop> tasks;
  // The strand runs the three tasks one at a time in spawn order, so they reach lock in the order
  // 0, 1, 2.
  auto strand = asio::make_strand(rt.executor());
  for (int who = 0; who < 3; ++who) {
    tasks.push_back(spawn(strand, take_and_note(lock, order, who)));
  }
  // While the test holds the permit, no waiter may enter.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard guard(order->mutex);
    EXPECT_TRUE(order->entered.empty());
  }
  held->release();
  // The lock is free only after all three waiters have run through.
  ASSERT_TRUE(eventually([&] { return !lock.locked(); }));
  std::lock_guard guard(order->mutex);
  EXPECT_EQ(order->entered, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutex, APermitMovedIntoABlockingJobIsReleasedOnThePoolThread) {
  Runtime rt(2);
  AsyncMutex lock;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto permit = run_async(rt, lock.lock());
  // The permit moves into the pool job, which releases it once the test fulfils the promise.
  asio::post(blocking_pool(), [permit = std::move(permit), released]() mutable {
    released.wait();
    permit.release();
  });
  EXPECT_TRUE(lock.locked());
  // Run on another thread because run_async blocks until the lock is granted.
  auto next = std::async(std::launch::async, [&] { return static_cast<bool>(run_async(rt, lock.lock())); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  // The permit got by next was a temporary dropped inside the lambda, which freed the lock.
  EXPECT_FALSE(lock.locked()) << "the second permit was given back when it was dropped";
}

// Set when the task's frame goes, whether it ran to its end or was cancelled.
struct ExitMark {
  // A moved-from mark has an empty pointer, so only the copy in the coroutine frame sets the flag.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ~ExitMark() {
    if (gone) {
      gone->store(true);
    }
  }
  ExitMark() = default;
  ExitMark(ExitMark&& other) noexcept = default;
};

asio::awaitable<void> wait_for_lock(AsyncMutex& lock, std::shared_ptr<std::atomic<bool>> got, ExitMark) {
  auto permit = co_await lock.lock();
  got->store(true);
  // Holds the permit for an hour, which lasts until the task is cancelled.
  co_await sleep_for(1h);
}

// A task that waits for the lock and holds it for ever once it has it.
struct LockWaiter {
  LockWaiter(Runtime& rt, AsyncMutex& lock) {
    // The flag is shared before the mark moves into the coroutine, so the test can see the frame
    // go.
    ExitMark mark;
    gone = mark.gone;
    task = spawn(rt.executor(), wait_for_lock(lock, got, std::move(mark)));
  }
  std::shared_ptr<std::atomic<bool>> got = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> gone;
  // Cancels the task when the LockWaiter is destroyed.
  AbortOnDrop task;
};

TEST(AsyncMutex, ACancelledWaiterTakesNothing) {
  Runtime rt(2);
  AsyncMutex lock;
  auto held = lock.try_lock();
  LockWaiter cancelled(rt, lock);
  std::this_thread::sleep_for(20ms);
  cancelled.task.abort();
  ASSERT_TRUE(eventually([&] { return cancelled.gone->load(); }));
  // The cancelled waiter's frame is already gone, so the release must leave the lock free rather
  // than pass it on.
  held->release();
  EXPECT_FALSE(lock.locked());
  EXPECT_FALSE(cancelled.got->load());
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncMutex, APermitHandedToAWaiterCancelledAtTheSameMomentGoesOn) {
  Runtime rt(4);
  for (int round = 0; round < 200; ++round) {
    AsyncMutex lock;
    auto held = lock.try_lock();
    LockWaiter waiter(rt, lock);
    // The delay grows from 0 to 300 microseconds over seven rounds to move where the release lands
    // in the cancellation.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
    // The release runs on its own thread so it can race the abort below.
    std::thread releaser([&] { held->release(); });
    waiter.task.abort();
    releaser.join();
    ASSERT_TRUE(eventually([&] { return waiter.gone->load(); }));
    // Whoever ended up with the permit gave it back by ending: the lock is free again.
    ASSERT_TRUE(eventually([&] { return !lock.locked(); })) << "round " << round;
  }
}

}  // namespace
}  // namespace lanternquill::runtime
