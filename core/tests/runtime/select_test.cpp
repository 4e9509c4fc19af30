/*
 * Exercises the runtime's waiting primitives: first_ready, which reports the index of a ready
 * source among channels, join sets, join handles, deadlines and tickers without taking anything
 * from it; the timing of Deadline and Ticker; and run_both, which runs two error_code tasks and
 * stops one when the other fails or throws. Most tests drive one coroutine to its end with
 * run_async and compare what it collected. The rest spawn tasks, abort them or drop their Runtime,
 * and check through shared atomic counters that the coroutine frames were destroyed. The timing
 * tests use real sleeps, so their bounds are loose.
 */
#include "runtime/channel.hpp"
#include "runtime/join.hpp"
#include "runtime/select.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_async;
using Clock = std::chrono::steady_clock;

TEST(FirstReady, NamesTheFirstReadySourceFromTheStartAndTakesNothing) {
  Runtime rt(2);
  auto a = make_channel<int>(4);
  auto b = make_channel<int>(4);
  ASSERT_EQ(a.first.try_send(1), TrySend::sent);
  ASSERT_EQ(b.first.try_send(2), TrySend::sent);
  auto picks = run_async(rt, [](Receiver<int>& ra, Receiver<int>& rb) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    JoinSet<int> idle;  // empty: never ready
    // start is allowed to run past the number of sources. The expected picks show it is taken
    // modulo three, so start 3 behaves like 0 and start 5 behaves like 2.
    for (std::size_t start = 0; start < 6; ++start) {
      seen.push_back(co_await first_ready(start, &ra, &idle, &rb));
    }
    // A null pointer still occupies slot 0, so b keeps index 2. Because the scan starts at 1, slot
    // 0 is never reached before b.
    seen.push_back(co_await first_ready(1, static_cast<Receiver<int>*>(nullptr), &idle, &rb));
    co_return seen;
  }(a.second, b.second));
  // From 0: a; from 1 (the empty set): on to b; from 2: b; and so on around.
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 2, 2, 0, 2, 2, 2}));
  EXPECT_EQ(a.second.try_receive(), 1) << "the sources keep their items";
  EXPECT_EQ(b.second.try_receive(), 2);
}

// Only the receiver can become ready here. The Deadline built without a time never passes, the
// ticker's next tick is an hour away once take() has used the first, and the JoinSet has no
// children. The detached thread's send after 20 ms ends the wait with index 3.
TEST(FirstReady, WaitsUntilOneSourceBecomesReady) {
  Runtime rt(2);
  auto channel = make_channel<int>(1);
  auto picked = run_async(rt, [](Receiver<int>& rx, Sender<int> tx) -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    Deadline never(executor);
    Ticker hourly(executor, 1h);
    hourly.take();  // the first tick is due at once
    JoinSet<int> none;
    std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.try_send(5);
    }).detach();
    co_return co_await first_ready(0, &never, &hourly, &none, &rx);
  }(channel.second, channel.first));
  EXPECT_EQ(picked, 3U);
  EXPECT_EQ(channel.second.try_receive(), 5);
}

TEST(FirstReady, TheLosersOfManyRacesLoseNothing) {
  // Two producers race on two channels while the consumer always waits on both, then a random
  // deadline; whatever wins a turn, every item arrives exactly once and in order.
  Runtime rt(4);
  // Left sends 0..2999 and right sends 3000..5999, so each item shows which channel it came from
  // and which item should follow it.
  constexpr int items = 3000;
  auto left = make_channel<int>(1);
  auto right = make_channel<int>(1);
  // Each producer owns its Sender. The loop below ends only once both receivers report finished(),
  // which depends on these producers ending after their last send.
  auto produce = [](Sender<int> out, int first) -> asio::awaitable<void> {
    for (int i = 0; i < items; ++i) {
      co_await out.send(first + i);
    }
  };
  auto p1 = spawn_joinable(rt.executor(), produce(std::move(left.first), 0));
  auto p2 = spawn_joinable(rt.executor(), produce(std::move(right.first), items));
  auto got = run_async(rt, [](Receiver<int>& l, Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
    auto executor = co_await asio::this_coro::executor;
    std::mt19937 random(7);
    std::vector<int> seen;
    Deadline soon(executor);
    while (!l.finished() || !r.finished()) {
      // The deadline is re-armed each turn to at most 49 microseconds ahead, so it often beats a
      // channel that is just about to become ready.
      soon.set(Clock::now() + std::chrono::microseconds(random() % 50));
      // A finished receiver is passed as null so it drops out of the race. Its slot keeps its
      // place, so 0 still means left, 1 means right and 2 means the deadline.
      const auto index = co_await first_ready(random() % 3, l.finished() ? nullptr : &l,
                                              r.finished() ? nullptr : &r, &soon);
      auto& from = index == 0 ? l : r;
      if (index != 2) {
        // try_receive can come back empty; then nothing is recorded and the next turn waits again.
        if (auto item = from.try_receive()) {
          seen.push_back(*item);
        }
      }
    }
    co_return seen;
  }(left.second, right.second));
  ASSERT_EQ(got.size(), 2U * items);
  // The items are checked per side. last_left starts at -1, so left must begin at 0, and
  // last_right starts at items - 1, so right must begin at 3000. Each item must be exactly one
  // more than the previous one from its side, so a lost, repeated or reordered item fails.
  int last_left = -1;
  int last_right = items - 1;
  for (int item : got) {
    int& last = item < items ? last_left : last_right;
    EXPECT_EQ(item, last + 1);
    last = item;
  }
}

TEST(FirstReady, ACancelledWaitLeavesEverySourceAsItWas) {
  Runtime rt(2);
  auto channel = make_channel<int>(1);
  auto waiting = spawn_joinable(rt.executor(), [](Receiver<int>& rx) -> asio::awaitable<std::size_t> {
    JoinSet<int> none;
    co_return co_await first_ready(0, &rx, &none);
  }(channel.second));
  // The sleep gives the task time to reach its wait before the abort.
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  // wait() on the aborted handle yields nullopt instead of a value.
  auto result = run_async(rt, [](JoinHandle<std::size_t> h) -> asio::awaitable<std::optional<std::size_t>> {
    co_return co_await h.wait();
  }(waiting));
  EXPECT_EQ(result, std::nullopt);
  // The cancelled wait left nothing behind. A send into the channel's single slot succeeds, and
  // the receiver gets that item.
  ASSERT_EQ(channel.first.try_send(3), TrySend::sent);
  EXPECT_EQ(channel.second.try_receive(), 3);

  // With no source at all it waits until cancelled.
  auto nothing = spawn_joinable(rt.executor(), []() -> asio::awaitable<std::size_t> {
    // The only source is a null Deadline, so nothing can ever become ready.
    co_return co_await first_ready(0, static_cast<Deadline*>(nullptr));
  }());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(nothing.finished());
  nothing.abort();
  EXPECT_EQ(run_async(rt, [](JoinHandle<std::size_t> h) -> asio::awaitable<std::optional<std::size_t>> {
              co_return co_await h.wait();
            }(nothing)),
            std::nullopt);
}

TEST(FirstReady, SeesAJoinSetValueAndAJoinHandleEnd) {
  Runtime rt(3);
  auto picks = run_async(rt, []() -> asio::awaitable<std::vector<std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::size_t> seen;
    JoinSet<int> set;
    // The child returns 4 at once, so the set wins the first race while the writer is still
    // blocked on the gate.
    set.spawn(executor, []() -> asio::awaitable<int> { co_return 4; }());
    auto gate = make_channel<int>(1);
    auto writer = spawn_joinable(executor, [](Receiver<int> until) -> asio::awaitable<void> {
      co_await until.receive();
    }(std::move(gate.second)));
    Deadline never(executor);
    seen.push_back(co_await first_ready(0, &never, &set, &writer));
    // try_next takes the 4 out, which leaves the set empty so it cannot win the next race.
    seen.push_back(static_cast<std::size_t>(set.try_next().value_or(-1)));
    // Assigning an empty Sender drops the only real sender of the gate. The writer's receive then
    // returns and the writer ends, so its JoinHandle wins with index 2.
    gate.first = Sender<int>();
    seen.push_back(co_await first_ready(0, &never, &set, &writer));
    co_return seen;
  }());
  EXPECT_EQ(picks, (std::vector<std::size_t>{1, 4, 2}));
}

TEST(Deadline, PassesAtItsTimeAndCanBeMovedBothWays) {
  Runtime rt(2);
  auto order = run_async(rt, []() -> asio::awaitable<std::vector<std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::size_t> seen;
    Deadline early(executor, Clock::now() + 10ms);
    Deadline late(executor, Clock::now() + 1h);
    // The scan starts at late, which is an hour away, so the wait lasts until early passes at 10
    // ms and reports 0.
    seen.push_back(co_await first_ready(1, &early, &late));
    // Moved later while a wait on its timer is still pending for the old time.
    early.set(Clock::now() + 1h);
    late.set(Clock::now() + 20ms);
    seen.push_back(co_await first_ready(0, &early, &late));
    // A time in the past makes ready() true at once, and the following wait() does not block.
    late.set(Clock::now() - 1s);
    seen.push_back(late.ready() ? 1 : 0);
    co_await late.wait();
    // time_point::max() is never reached, so ready() is false and the last pick recorded is 0.
    early.set(Clock::time_point::max());
    seen.push_back(early.ready() ? 1 : 0);
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 1, 0}));
}

TEST(Ticker, TicksAtMultiplesOfItsPeriodAndDeliversMissedTicks) {
  Runtime rt(2);
  auto result = run_async(rt, []() -> asio::awaitable<std::pair<int, bool>> {
    auto executor = co_await asio::this_coro::executor;
    Ticker ticker(executor, 10ms);
    // due() is the time of the next tick. For a new ticker it is the creation time, which is why
    // the first tick() returns at once.
    const auto start = ticker.due();
    co_await ticker.tick();  // at once
    std::this_thread::sleep_for(100ms);  // a slow pass: the ticks at 10..100 ms are missed
    int missed = 0;
    bool on_schedule = true;
    // Each take() moves due one period on, so after k takes due is start + (k + 1) * 10 ms.
    // ready() stays true as long as that time has already passed.
    while (ticker.ready()) {
      ticker.take();
      ++missed;
      on_schedule = on_schedule && ticker.due() == start + (missed + 1) * 10ms;
    }
    co_await ticker.tick();  // waited for
    // The awaited tick moves due one more period, to start + (missed + 2) * 10 ms.
    co_return std::pair{missed, on_schedule && ticker.due() == start + (missed + 2) * 10ms};
  }());
  // At least the ticks at 10 through 100 ms were missed. There can be more if the thread woke
  // late.
  EXPECT_GE(result.first, 10);
  EXPECT_TRUE(result.second);

  Runtime rt2(1);
  auto huge = run_async(rt2, []() -> asio::awaitable<bool> {
    // With a period of duration::max(), the first take already pushes due beyond what the clock
    // can hold. Both takes must clamp it to time_point::max(), which is never ready.
    Ticker ticker(co_await asio::this_coro::executor, Clock::duration::max());
    ticker.take();
    ticker.take();  // saturates instead of overflowing
    co_return ticker.due() == Clock::time_point::max() && !ticker.ready();
  }());
  EXPECT_TRUE(huge);
}

TEST(Ticker, FiresTheMissedTicksOneAfterAnother) {
  Runtime rt(2);
  auto gaps = run_async(rt, []() -> asio::awaitable<std::vector<std::chrono::milliseconds>> {
    // Taken before the ticker exists: its ticks are counted from when it was made.
    const auto start = std::chrono::steady_clock::now();
    Ticker ticker(co_await asio::this_coro::executor, 100ms);
    std::vector<std::chrono::milliseconds> at;
    co_await ticker.tick();  // due at once
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(250ms);  // a slow pass: the ticks at 100 and 200 are missed
    for (int i = 0; i < 3; ++i) {
      co_await ticker.tick();
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
    co_return at;
  }());
  ASSERT_EQ(gaps.size(), 4U);
  // The first tick is immediate. 90 ms leaves a margin below the 100 ms period.
  EXPECT_LT(gaps[0], 90ms);
  EXPECT_LT(gaps[1], 300ms);  // missed tick 100: at once
  EXPECT_LT(gaps[2], 300ms);  // missed tick 200: at once
  // Tick 300 is counted from the ticker's creation, which is no earlier than start, so it cannot
  // be seen before 300 ms on this clock.
  EXPECT_GE(gaps[3], 300ms);  // tick 300: waited for
}

using boost::system::error_code;

// Operands of run_both: one that ends with `result` after a hop through its executor (so that the
// other one has started), one that throws likewise, and one that waits for an hour unless it is
// stopped; each counts in `ended` that it is gone, however it went.
struct Gone {
  // A Gone is destroyed with its coroutine frame whether the coroutine returned, threw or was
  // cancelled, so ended counts finished frames.
  std::shared_ptr<std::atomic<int>> ended;
  ~Gone() { ++*ended; }
};

asio::awaitable<error_code> ends_with(error_code result, std::shared_ptr<std::atomic<int>> ended) {
  const Gone gone{std::move(ended)};
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return result;
}

asio::awaitable<error_code> throws(std::shared_ptr<std::atomic<int>> ended) {
  const Gone gone{std::move(ended)};
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<error_code> waits(std::shared_ptr<std::atomic<int>> ended) {
  const Gone gone{std::move(ended)};
  co_await sleep_for(1h);
  co_return error_code();
}

// This is the stop rule passed to run_both. It ignores the operand index, and any non-zero error
// stops the other operand.
bool error_stops(std::size_t, const error_code& error) { return static_cast<bool>(error); }

TEST(RunBoth, AnErrorStopsTheOtherOneAndBothHaveEndedWhenItReturns) {
  Runtime rt(2);
  enum class Kind { ok, eof, reset, waits };
  struct Case {
    const char* name;
    Kind first;
    Kind second;
    std::array<error_code, 2> errors;
    std::array<bool, 2> stopped;
    std::size_t first_to_end;
  };
  const error_code eof = asio::error::eof;
  const error_code reset = asio::error::connection_reset;
  using Errors = std::array<error_code, 2>;
  using Stopped = std::array<bool, 2>;
  // For example, in "the second fails" b ends with connection_reset after its hop while a sleeps.
  // So a is stopped, a's error stays empty, and first is 1 because b ended first.
  const std::vector<Case> cases = {
      {"both end", Kind::ok, Kind::ok, Errors{}, Stopped{false, false}, 0},
      {"the first fails", Kind::eof, Kind::waits, Errors{eof, error_code()}, Stopped{false, true}, 0},
      {"the second fails", Kind::waits, Kind::reset, Errors{error_code(), reset}, Stopped{true, false}, 1},
      // The second cannot be cancelled where it is; it ends by itself, and its error does not count.
      {"both fail, the first first", Kind::eof, Kind::reset, Errors{eof, error_code()}, Stopped{false, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto make = [&](Kind kind) {
      switch (kind) {
        case Kind::ok:
          return ends_with({}, ended);
        case Kind::eof:
          return ends_with(asio::error::eof, ended);
        case Kind::reset:
          return ends_with(asio::error::connection_reset, ended);
        case Kind::waits:
          break;
      }
      return waits(ended);
    };
    auto outcome = run_async(rt, [](asio::awaitable<error_code> a, asio::awaitable<error_code> b,
                                    std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<std::pair<BothEnded, int>> {
      auto running = run_both(std::move(a), std::move(b), error_stops);
      const BothEnded result = co_await std::move(running);
      // count is read only after run_both has returned, so a value of 2 shows that both operand
      // frames were destroyed before it completed.
      co_return std::pair{result, count->load()};
    }(make(c.first), make(c.second), ended));
    EXPECT_EQ(outcome.first.errors, c.errors);
    EXPECT_EQ(outcome.first.stopped, c.stopped);
    EXPECT_EQ(outcome.first.first, c.first_to_end);
    EXPECT_EQ(outcome.second, 2) << "both have ended";
  }
}

TEST(RunBoth, AnExceptionStopsTheOtherOneAndIsRethrown) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto seen = run_async(rt, [](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<std::pair<std::string, int>> {
    try {
      // This uses no stop rule, yet the exception from throws still stops waits. Inside the catch
      // the count is already 2, so the exception surfaces only after both operands are gone.
      auto running = run_both(waits(count), throws(count));
      co_await std::move(running);
    } catch (const std::runtime_error& e) {
      co_return std::pair{std::string(e.what()), count->load()};
    }
    // This line is reached only if no exception came out, and the empty string then fails the
    // comparison.
    co_return std::pair{std::string(), count->load()};
  }(ended));
  EXPECT_EQ(seen, (std::pair<std::string, int>{"broken", 2}));
}

TEST(RunBoth, CancellingTheCallerStopsBoth) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto caller_ended = std::make_shared<std::atomic<int>>(0);
  auto task = spawn(rt.executor(), [](std::shared_ptr<std::atomic<int>> count,
                                      std::shared_ptr<std::atomic<int>> mine) -> asio::awaitable<void> {
    const Gone gone{std::move(mine)};
    auto running = run_both(waits(count), waits(count));
    co_await std::move(running);
  }(ended, caller_ended));
  // Both operands sleep for an hour, so only the cancellation that the abort sends through the
  // caller can end them.
  task.abort();
  // eventually keeps checking until the caller's frame is gone. The operand count is read after
  // that, so it must already be 2.
  ASSERT_TRUE(eventually([&] { return *caller_ended == 1; }));
  EXPECT_EQ(*ended, 2) << "the operands ended before their caller";
}

TEST(Deadline, WaitsPendingAtShutdownGoWithTheRuntime) {
  auto gone = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto channel = make_channel<int>(1);
  {
    Runtime rt(2);
    // A detached task waits on one source of each kind. Leaving this scope destroys the Runtime
    // while that wait is pending.
    spawn_detached(rt.executor(), [](Receiver<int> rx, std::shared_ptr<std::atomic<int>> count,
                                     std::shared_ptr<std::atomic<bool>> up) -> asio::awaitable<void> {
      struct Count {
        std::shared_ptr<std::atomic<int>> c;
        ~Count() { ++*c; }
      } counted{std::move(count)};
      auto executor = co_await asio::this_coro::executor;
      Deadline later(executor, Clock::now() + 1h);
      Ticker ticks(executor, 1h);
      ticks.take();
      JoinSet<int> children;
      children.spawn(executor, []() -> asio::awaitable<int> {
        co_await sleep_for(1h);
        co_return 0;
      }());
      *up = true;
      co_await first_ready(0, &later, &ticks, &children, &rx);
    }(std::move(channel.second), gone, started));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    std::this_thread::sleep_for(10ms);  // usually inside the wait by now; before it is fine too
  }
  // The task's frame was destroyed exactly once along with the runtime. The Receiver it owned went
  // with it, so the sender now sees the channel as closed.
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(channel.first.try_send(1), TrySend::closed);
}

}  // namespace
}  // namespace lanternquill::runtime
