/*
 * Tests joining tasks: JoinHandle waits yield the value, monostate for a void task, or nullopt for
 * a failed or cancelled one, and abort handles and AbortOnDrop decide when a task is cancelled. It
 * also tests JoinSet: next yields values in the order children end, skips failures and
 * cancellations, and answers nullopt when the set is empty; dropping the set or its runtime
 * cancels the children. Each child is a gated coroutine released through its own channel, and
 * Unwound counts how many child frames have been destroyed.
 */
#include "runtime/channel.hpp"
#include "runtime/join.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_async;

// Counts the tasks whose frames are gone, however they ended, even those that never started.
struct Unwound {
  std::shared_ptr<std::atomic<int>> count;
  // Implicit so the shared counter can be passed straight as gated's last argument. A moved-from
  // object has an empty pointer, so only the copy in the frame counts.
  Unwound(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}  // NOLINT(google-explicit-constructor)
  Unwound(Unwound&&) noexcept = default;
  Unwound& operator=(Unwound&&) noexcept = default;
  ~Unwound() {
    if (count) {
      ++*count;
    }
  }
};

// A child that ends with `value` once its gate opens, or fails when the gate closes empty.
asio::awaitable<int> gated(Receiver<bool> gate, int value, [[maybe_unused]] Unwound unwound) {
  // The Unwound parameter lives in the coroutine frame, so its destructor counts the child whether
  // it returned, threw, was cancelled or never ran.
  auto open = co_await gate.receive();
  // The gate's senders being gone and an explicit false both make the child fail.
  if (!open || !*open) {
    throw std::runtime_error("the gate failed");
  }
  co_return value;
}

// Runs the handle's wait on the runtime from the test thread. For a void task the value type is
// monostate, as the last check below shows.
template <class T>
std::optional<typename JoinHandle<T>::Value> join(Runtime& rt, JoinHandle<T> handle) {
  return run_async(rt, [](JoinHandle<T> h) -> asio::awaitable<std::optional<typename JoinHandle<T>::Value>> {
    co_return co_await h.wait();
  }(std::move(handle)));
}

TEST(JoinHandle, GivesTheValueOrNothingForAFailedOrCancelledTask) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);

  auto [ok_tx, ok_rx] = make_channel<bool>(1);
  auto ok = spawn_joinable(rt.executor(), gated(std::move(ok_rx), 7, unwound));
  EXPECT_EQ(ok_tx.try_send(true), TrySend::sent);
  // The handle is copied into join, so ok can still be asked whether it finished.
  EXPECT_EQ(join(rt, ok), 7);
  EXPECT_TRUE(ok.finished());

  auto [fail_tx, fail_rx] = make_channel<bool>(1);
  auto failing = spawn_joinable(rt.executor(), gated(std::move(fail_rx), 8, unwound));
  EXPECT_EQ(fail_tx.try_send(false), TrySend::sent);
  EXPECT_EQ(join(rt, failing), std::nullopt);

  auto [stuck_tx, stuck_rx] = make_channel<bool>(1);
  auto stuck = spawn_joinable(rt.executor(), gated(std::move(stuck_rx), 9, unwound));
  stuck.abort();
  EXPECT_EQ(join(rt, stuck), std::nullopt);
  // Three frames are gone: the one that returned, the one that threw and the cancelled one.
  EXPECT_TRUE(eventually([&] { return *unwound == 3; }));

  auto done = spawn_joinable(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(join(rt, done), std::monostate{}) << "a task without a value ended normally";
}

TEST(JoinHandle, OnlyTheGuardCancelsWhenDropped) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_channel<bool>(1);
  // Held in an optional so the original join handle can be dropped while the observer copy lives
  // on.
  auto kept = std::make_shared<std::optional<JoinHandle<int>>>(spawn_joinable(rt.executor(), gated(std::move(rx), 1, unwound)));
  auto abort = kept->value().abort_handle();
  { auto copy = abort; }  // dropping an abort handle cancels nothing
  auto observer = **kept;
  // Drops the original handle; the task must keep running.
  kept->reset();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(observer.finished()) << "dropping a join handle cancels nothing";
  EXPECT_EQ(tx.try_send(true), TrySend::sent);
  EXPECT_EQ(join(rt, observer), 1);

  auto [tx2, rx2] = make_channel<bool>(1);
  auto guarded = spawn_joinable(rt.executor(), gated(std::move(rx2), 2, unwound));
  {
    // The guard cancels the task when it leaves this scope.
    AbortOnDrop guard(guarded.abort_handle());
  }
  EXPECT_EQ(join(rt, guarded), std::nullopt);
  // The cancelled child's frame destroyed its gate receiver, so the channel is closed for the
  // test.
  EXPECT_EQ(tx2.try_send(true), TrySend::closed) << "the cancelled task dropped its receiver";
}

TEST(JoinSet, YieldsEachValueAsItsChildEndsAndNothingForFailures) {
  Runtime rt(4);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  JoinSet<int> set;
  std::vector<Sender<bool>> gates;
  std::vector<AbortHandle> handles;
  for (int i = 0; i < 5; ++i) {
    auto [tx, rx] = make_channel<bool>(1);
    gates.push_back(std::move(tx));
    // spawn returns only an abort handle; values come out through next.
    handles.push_back(set.spawn(rt.executor(), gated(std::move(rx), i, unwound)));
  }
  EXPECT_EQ(set.size(), 5U);
  EXPECT_FALSE(set.ready());

  // Ends in the order 3, 1 (fails), 4, 0 (cancelled), 2.
  auto step = [&](std::size_t child, bool open) { ASSERT_EQ(gates[child].try_send(bool(open)), TrySend::sent); };
  step(3, true);
  EXPECT_EQ(run_async(rt, [](JoinSet<int>& s) -> asio::awaitable<std::optional<int>> { co_return co_await s.next(); }(set)), 3);
  // Child 1 fails, so next skips it and the following value is 4.
  step(1, false);
  step(4, true);
  EXPECT_EQ(run_async(rt, [](JoinSet<int>& s) -> asio::awaitable<std::optional<int>> { co_return co_await s.next(); }(set)), 4);
  // After child 0 is cancelled and leaves the set, only child 2 remains.
  handles[0].abort();
  ASSERT_TRUE(eventually([&] { return set.size() == 1; }));
  step(2, true);
  EXPECT_EQ(run_async(rt, [](JoinSet<int>& s) -> asio::awaitable<std::optional<int>> { co_return co_await s.next(); }(set)), 2);
  // The last child hands over its value just before it leaves the set.
  EXPECT_TRUE(eventually([&] { return set.empty(); }));
  EXPECT_EQ(run_async(rt, [](JoinSet<int>& s) -> asio::awaitable<std::optional<int>> { co_return co_await s.next(); }(set)),
            std::nullopt)
      << "an empty set answers at once";
  // All five frames are gone: three that returned, one that threw and one cancelled.
  EXPECT_TRUE(eventually([&] { return *unwound == 5; }));
}

TEST(JoinSet, ANextWaitingOnTheLastChildEndsWhenItYieldsNothing) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  JoinSet<int> set;
  auto [tx, rx] = make_channel<bool>(1);
  auto handle = set.spawn(rt.executor(), gated(std::move(rx), 1, unwound));
  // The abort is posted rather than called so that next can start waiting first; next must then
  // end with nullopt instead of hanging.
  auto next = run_async(rt, [](JoinSet<int>& s, AbortHandle h) -> asio::awaitable<std::optional<int>> {
    auto executor = co_await asio::this_coro::executor;
    auto abort = [h] { h.abort(); };
    asio::post(executor, std::move(abort));
    co_return co_await s.next();
  }(set, handle));
  EXPECT_EQ(next, std::nullopt);
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, DroppingTheSetCancelsEveryChild) {
  Runtime rt(4);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  // The gates outlive the set so the children's receives stay pending, so any unwinding comes from
  // cancellation.
  std::vector<Sender<bool>> gates;
  {
    JoinSet<int> set;
    for (int i = 0; i < 8; ++i) {
      auto [tx, rx] = make_channel<bool>(1);
      gates.push_back(std::move(tx));
      set.spawn(rt.executor(), gated(std::move(rx), i, unwound));
    }
    // All eight are counted in the set before it is dropped at the end of this scope.
    ASSERT_TRUE(eventually([&] { return set.size() == 8; }));
  }
  EXPECT_TRUE(eventually([&] { return *unwound == 8; }));
}

TEST(JoinSet, ChildrenPendingAtShutdownGoWithTheRuntime) {
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto spawned = std::make_shared<std::atomic<bool>>(false);
  std::vector<Sender<bool>> gates;  // outlive the runtime
  {
    Runtime rt(3);
    auto parent = [](asio::any_io_executor here, std::shared_ptr<std::atomic<int>> count,
                     std::shared_ptr<std::atomic<bool>> done, std::vector<Receiver<bool>> children) -> asio::awaitable<void> {
      JoinSet<int> set;
      int n = 0;
      for (auto& gate : children) {
        set.spawn(spread(here), gated(std::move(gate), n++, count));
      }
      *done = true;
      // The parent stays suspended here when the runtime is destroyed.
      co_await set.next();
    };
    std::vector<Receiver<bool>> receivers;
    for (int i = 0; i < 6; ++i) {
      auto [tx, rx] = make_channel<bool>(1);
      gates.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    auto executor = rt.executor();
    spawn_detached(executor, parent(executor, unwound, spawned, std::move(receivers)));
    ASSERT_TRUE(eventually([&] { return spawned->load(); }));
  }
  // Started or not, every child went with its runtime.
  EXPECT_EQ(*unwound, 6);
}

// Joinable tasks may belong to a task set besides: it cancels them with its other tasks and waits
// for them, and once it is closed it starts none of them.
TEST(JoinSet, ChildrenInATaskSetEndWithItAndAreRefusedOnceItIsClosed) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  std::vector<Sender<bool>> gates;
  auto gate = [&gates] {
    auto [tx, rx] = make_channel<bool>(1);
    gates.push_back(std::move(tx));
    return std::move(rx);
  };
  TaskSet tasks;
  JoinSet<int> set(tasks);
  set.spawn(rt.executor(), gated(gate(), 1, unwound));
  auto handle = spawn_joinable(tasks, rt.executor(), gated(gate(), 2, unwound));
  ASSERT_TRUE(eventually([&] { return tasks.size() == 2 && set.size() == 1; }));

  // Closing the task set cancels both tasks, and wait_empty returns true once both have ended.
  tasks.close();
  EXPECT_TRUE(tasks.wait_empty());
  EXPECT_EQ(*unwound, 2) << "both had unwound when the wait ended";
  // The cancelled joinable task yields no value.
  EXPECT_EQ(join(rt, handle), std::nullopt);
  EXPECT_TRUE(eventually([&] { return set.empty(); }));

  // After the close, spawning into the task set is refused.
  auto late = spawn_joinable(tasks, rt.executor(), gated(gate(), 3, unwound));
  EXPECT_TRUE(late.finished()) << "refused: ended at once, without a value";
  EXPECT_EQ(join(rt, late), std::nullopt);
  // A JoinSet bound to the closed task set also refuses, handing back a handle that has already
  // finished.
  EXPECT_TRUE(set.spawn(rt.executor(), gated(gate(), 4, unwound)).finished());
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(*unwound, 4) << "the refused ones were dropped unstarted";
}

// Handles kept past their runtime touch nothing of it when they cancel (AddressSanitizer checks).
TEST(JoinSet, HandlesAndSetsThatOutliveTheirRuntimeCancelNothing) {
  // The guard, the handle and the set are declared before the runtime, so they outlive it.
  auto unwound = std::make_shared<std::atomic<int>>(0);
  std::vector<Sender<bool>> gates;
  std::optional<AbortOnDrop> guard;
  AbortHandle handle;
  auto set = std::make_unique<JoinSet<int>>();
  {
    Runtime rt(2);
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = make_channel<bool>(1);
      gates.push_back(std::move(tx));
      if (i == 0) {
        guard.emplace(spawn_joinable(rt.executor(), gated(std::move(rx), i, unwound)).abort_handle());
      } else if (i == 1) {
        handle = spawn_joinable(rt.executor(), gated(std::move(rx), i, unwound)).abort_handle();
      } else {
        set->spawn(rt.executor(), gated(std::move(rx), i, unwound));
      }
    }
    ASSERT_TRUE(eventually([&] { return set->size() == 1; }));
  }
  // All three children were destroyed with the runtime, whichever way they were held.
  EXPECT_EQ(*unwound, 3);
  EXPECT_TRUE(handle.finished()) << "a task destroyed with its runtime has ended";
  // The abort, the guard's drop and the set's drop all happen after the runtime is gone.
  handle.abort();
  guard.reset();
  set.reset();
}

}  // namespace
}  // namespace lanternquill::runtime
