/*
 * Exercises the runtime's async tools: run_blocking and its Result wrapping, AbortOnDrop handles,
 * TaskSet and its members, Queue, Ack, Watch, spread and runtime shutdown. Most tests start
 * coroutines on a Runtime with a given worker count, either through run_async, which hands the
 * coroutine's value back to the test thread, or through spawn, which returns a handle. The test
 * thread then watches them through promises, atomics and polling loops of at most 500
 * one-millisecond sleeps. Guard structs count destroyed coroutine frames in their destructor, so
 * an unwound count tells whether a frame ended, whether normally or through cancellation. Shared
 * state sits behind shared_ptr so that it outlives frames destroyed on worker threads.
 */
#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// A task that records when it has started and whether it unwound.
asio::awaitable<void> park(std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::atomic<int>> unwound) {
  // Its destructor runs however the frame ends, including destruction at the sleep below, so
  // unwound counts finished or torn-down frames.
  struct Guard {
    std::shared_ptr<std::atomic<int>> count;
    ~Guard() { ++*count; }
  } guard{unwound};
  // Set before the first suspension, so a waiter on the future knows the task is parked at the
  // sleep.
  started->set_value();
  // An hour is far past any test's run time, so the task ends only through cancellation or the
  // destruction of its runtime.
  co_await sleep_for(1h);
}

// The executor read before run_blocking is compared with the one read after it to check where the
// coroutine resumed.
TEST(RunBlocking, ReturnsTheJobsValueOnTheCallersExecutor) {
  Runtime rt(2);
  auto result = run_async(rt, []() -> asio::awaitable<std::pair<int, bool>> {
    auto strand = co_await asio::this_coro::executor;
    // The job's 41 + 1 comes back wrapped in a Result, and value() unwraps it to the 42 checked
    // below.
    Result<int> value = co_await run_blocking([] { return 41 + 1; });
    // Resumed on the calling strand, not on a pool thread.
    co_return std::pair{value.value(), strand == co_await asio::this_coro::executor};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

// An exception thrown by the job becomes the Result's error, with the exception's text after the
// prefix checked below.
TEST(RunBlocking, AThrowingJobGivesNoResultWithItsText) {
  Runtime rt(2);
  auto text = run_async(rt, []() -> asio::awaitable<std::string> {
    auto failed = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    co_return failed.has_error() ? failed.error().message() : "no error";
  }());
  EXPECT_EQ(text, "the blocking job failed: disk on fire");

  // A job returning void still yields a Result, one holding a value when the job did not throw.
  auto ok = run_async(rt, []() -> asio::awaitable<bool> {
    auto done = co_await run_blocking([] {});
    co_return done.has_value();
  }());
  EXPECT_TRUE(ok);
}

// A plain return is wrapped once, while a returned Result is kept whole inside the outer Result,
// so only a throw makes the outer one an error.
TEST(RunBlocking, AJobMayReturnATextOrAResultOfItsOwn) {
  Runtime rt(2);
  auto texts = run_async(rt, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto text_job = [] { return std::string("plain"); };
    auto text = co_await run_blocking(std::move(text_job));
    seen.push_back(text.value());
    // The job's own Result sits inside the value, hence value().value().
    auto ok_job = [] { return Result<std::string>(std::string("fixed")); };
    auto ok = co_await run_blocking(std::move(ok_job));
    seen.push_back(ok.value().value());
    // The job's own error stays inside the outer value and does not become the outer error.
    auto failing_job = [] { return Result<std::string>(Error::text("no rights")); };
    auto failing = co_await run_blocking(std::move(failing_job));
    seen.push_back(failing.value().error().message());
    // A throw, even from a job declared to return a Result, lands in the outer error with the
    // usual prefix.
    auto throwing_job = []() -> Result<std::string> { throw std::runtime_error("gone"); };
    auto thrown = co_await run_blocking(std::move(throwing_job));
    seen.push_back(thrown.error().message());
    co_return seen;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"plain", "fixed", "no rights", "the blocking job failed: gone"}));
}

// The job blocks on a gate the test holds closed, so the abort comes while the job cannot return.
TEST(RunBlocking, AbortEndsTheWaitAtOnceAndDropsTheLateResult) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto task = [](std::shared_future<void> gate, std::shared_ptr<std::promise<void>> go,
                 std::shared_ptr<std::atomic<bool>> after, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
    struct Guard {
      std::shared_ptr<std::atomic<int>> c;
      ~Guard() { ++*c; }
    } guard{count};
    // Set just before run_blocking, so the abort below reaches the task at or entering that await.
    go->set_value();
    // The job holds its own copy of the shared_future, so it can still wait on the gate after the
    // task frame is gone.
    auto job = [gate] {
      gate.wait();
      return 1;
    };
    co_await run_blocking(std::move(job));
    *after = true;
  };
  auto handle = spawn(rt.executor(), task(released, started, resumed, unwound));
  started->get_future().wait();
  // The Guard in the frame must count one while the job is still blocked; that proves the wait
  // ended without the job's result.
  handle.abort();
  for (int i = 0; i < 500 && *unwound == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*unwound, 1) << "the task did not unwind while its job was still blocked";
  // Opening the gate lets the job return, and the 20 ms sleep gives a late result time to resume
  // the task, which must not happen.
  release.set_value();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(*resumed);
}

// The handle lives only in the inner scope, so leaving it drops the handle and aborts the parked
// task.
TEST(AbortOnDrop, DroppingTheHandleUnwindsTheTaskAtItsSuspensionPoint) {
  Runtime rt(2);
  auto started = std::make_shared<std::promise<void>>();
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto ready = started->get_future();
  {
    auto handle = spawn(rt.executor(), park(started, unwound));
    ready.wait();
    EXPECT_FALSE(handle.finished());
  }
  for (int i = 0; i < 500 && *unwound == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*unwound, 1);
}

// is_cancellation must treat operation_aborted as a cancellation, alone or as the exception
// carried by a multiple_exceptions, and every other failure, or none, as not one.
TEST(AbortOnDrop, ACancellationIsToldFromAFailureAlsoWhenBothSidesOfAnOrWereCancelled) {
  const auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  const auto other = std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool cancellation;
  };
  // Each row pairs a failure with the expected answer, for example a multiple_exceptions built
  // from connection_reset gives false.
  const Case cases[] = {
      {"nothing", nullptr, false},
      {"operation aborted", aborted, true},
      {"another error", other, false},
      {"an or whose sides were both cancelled", std::make_exception_ptr(boost::asio::multiple_exceptions(aborted)),
       true},
      {"an or whose first side failed", std::make_exception_ptr(boost::asio::multiple_exceptions(other)), false},
      {"a plain exception", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const auto& c : cases) {
    // Labels any failing check with the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cancellation(c.failure), c.cancellation);
  }
}

// Five children end at once and three park, so after the set leaves its children three remain
// until the set is destroyed.
TEST(TaskSet, ChildrenLeaveWhenTheyEndAndAreAllAbortedWithTheSet) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  {
    TaskSet set;
    for (int i = 0; i < 5; ++i) {
      set.spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
    }
    std::vector<std::future<void>> parked;
    for (int i = 0; i < 3; ++i) {
      auto started = std::make_shared<std::promise<void>>();
      parked.push_back(started->get_future());
      set.spawn(rt.executor(), park(started, unwound));
    }
    for (auto& p : parked) {
      p.wait();
    }
    // Finished children leave the set asynchronously, so the size is polled until it settles at
    // the three parked ones.
    for (int i = 0; i < 500 && set.size() != 3; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(set.size(), 3U);
  }
  // Leaving the scope destroyed the set with three parked children, and each must unwind once.
  for (int i = 0; i < 500 && *unwound != 3; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*unwound, 3);
}

TEST(TaskSet, AHandleCancelsItsTaskAloneAndTheSetWaitsForEveryTask) {
  Runtime rt(2);
  TaskSet set;
  auto unwound = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<std::promise<void>>> started{std::make_shared<std::promise<void>>(),
                                                           std::make_shared<std::promise<void>>()};
  // Only this child gets a handle, so aborting the handle must end it and leave the other child
  // alone.
  auto handle = set.spawn_with_handle(rt.executor(), park(started[0], unwound));
  set.spawn(rt.executor(), park(started[1], unwound));
  started[0]->get_future().wait();
  started[1]->get_future().wait();
  handle.abort();
  for (int i = 0; i < 500 && set.size() != 1; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(set.size(), 1U) << "only the task of the handle ended";
  EXPECT_EQ(*unwound, 1);

  // abort_all cancels the remaining child, and wait_empty must return true only after that child's
  // Guard has run.
  set.abort_all();
  EXPECT_TRUE(set.wait_empty());
  EXPECT_EQ(*unwound, 2) << "every task had unwound when the wait ended";
  EXPECT_EQ(set.size(), 0U);

  // A closed set runs nothing more.
  set.close();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // On a closed set spawn_with_handle gives back a handle that is already finished, and the
  // coroutine is never started.
  auto refused = set.spawn_with_handle(rt.executor(), [](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
    *r = true;
    co_return;
  }(ran));
  EXPECT_TRUE(refused.finished());
  EXPECT_EQ(set.size(), 0U);
  // Leaves time for a wrongly started task to run and set the flag.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(*ran);
}

TEST(TaskSet, WaitingOnAWorkerThreadDoesNotWaitOnItself) {
  // A single worker, so the coroutine below runs on the same thread that would have to unwind the
  // parked task.
  Runtime rt(1);
  TaskSet set;
  auto started = std::make_shared<std::promise<void>>();
  set.spawn(rt.executor(), park(started, std::make_shared<std::atomic<int>>(0)));
  started->get_future().wait();
  // wait_empty called on that only worker returns false, because the parked child is never aborted
  // here.
  const bool empty = run_async(rt, [](const TaskSet* s) -> asio::awaitable<bool> { co_return s->wait_empty(); }(&set));
  EXPECT_FALSE(empty);
}

asio::awaitable<void> mark_ran(std::shared_ptr<std::promise<void>> ran) {
  ran->set_value();
  co_return;
}

// Spawns into its own set on its first line, before any suspension.
asio::awaitable<void> spawn_at_once(TaskSet* set, asio::any_io_executor executor, std::shared_ptr<std::promise<void>> ran) {
  // The spawn happens before any suspension, so it runs inside the parent's spawn call whenever
  // the child starts at once.
  set->spawn(executor, mark_ran(std::move(ran)));
  co_return;
}

// A task spawned from a worker thread onto that thread's own context runs at once, up to its
// first suspension, inside the spawn: the set must not be locked then.
TEST(TaskSet, AChildSpawnedFromAWorkerThreadMaySpawnIntoTheSetOnItsFirstLine) {
  // With one worker, a spawn from the coroutine targets the context it is already running on.
  Runtime rt(1);
  TaskSet set;
  auto ran = std::make_shared<std::promise<void>>();
  auto grandchild = ran->get_future();
  run_async(rt, [](TaskSet* s, asio::any_io_executor executor, std::shared_ptr<std::promise<void>> r) -> asio::awaitable<void> {
    s->spawn(executor, spawn_at_once(s, executor, std::move(r)));
    co_return;
  }(&set, rt.executor(), ran), 10s);
  // The grandchild's promise shows that the nested spawn into the same set ran.
  EXPECT_EQ(grandchild.wait_for(10s), std::future_status::ready);
  // Both the child and the grandchild must have left the set.
  EXPECT_TRUE(set.wait_empty());
}

// A child that, once cancelled, holds on until its gate opens.
asio::awaitable<void> slow_to_unwind(std::shared_ptr<std::promise<void>> started, Receiver<bool> gate,
                                     std::shared_ptr<std::atomic<int>> unwound) {
  // Counts the frame only when it is really destroyed, which is after the gate opens.
  struct Guard {
    std::shared_ptr<std::atomic<int>> count;
    ~Guard() { ++*count; }
  } guard{std::move(unwound)};
  started->set_value();
  // The cancellation of the sleep is swallowed so the coroutine goes on past it.
  try {
    co_await sleep_for(1h);
  } catch (...) {
  }
  // From here a further cancellation, such as a second abort_all, cannot interrupt the wait on the
  // gate.
  co_await ignore_cancellation();
  co_await gate.receive();
}

// A task that owns a set and is cancelled may still wait for it: it closes the set, ignores
// cancellation from then on and ends once the set is empty.
TEST(TaskSet, ACancelledOwnerWaitsForItsChildrenBeforeItEnds) {
  // The owner runs in outer, and its child runs in a TaskSet local to the owner's frame, so outer
  // counts only the owner.
  Runtime rt(2);
  TaskSet outer;
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto winding_down = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto child_started = started->get_future();
  // Capacity 1 lets try_send succeed below without a receiver already waiting.
  auto [gate_tx, gate_rx] = make_channel<bool>(1);
  auto owner = [](std::shared_ptr<std::promise<void>> child, Receiver<bool> gate, std::shared_ptr<std::atomic<int>> count,
                  std::shared_ptr<std::atomic<bool>> waiting) -> asio::awaitable<void> {
    TaskSet children;
    const auto here = co_await asio::this_coro::executor;
    // spread moves the child off the owner's worker, so the owner's wait depends on work done
    // elsewhere.
    children.spawn(spread(here), slow_to_unwind(std::move(child), std::move(gate), count));
    std::exception_ptr cancelled;
    try {
      co_await sleep_for(1h);
    } catch (...) {
      // Kept so the owner can still end as cancelled after waiting for its child.
      cancelled = std::current_exception();
    }
    // Closing first stops new children from joining while the owner waits.
    children.close();
    co_await ignore_cancellation();
    *waiting = true;
    co_await children.until_empty();
    EXPECT_EQ(*count, 1) << "the child had unwound";
    // Rethrowing makes the owner end with its original cancellation.
    std::rethrow_exception(cancelled);
  };
  auto handle = outer.spawn_with_handle(rt.executor(), owner(started, std::move(gate_rx), unwound, winding_down));
  child_started.wait();
  handle.abort();
  // eventually polls until the owner has stopped catching and reached its wait.
  ASSERT_TRUE(testing::eventually([&] { return winding_down->load(); }));
  outer.abort_all();  // cancelling it again while it winds down changes nothing
  EXPECT_EQ(outer.size(), 1U) << "the owner waits for its child";
  // The child is held at its gate, so its Guard has not run.
  EXPECT_EQ(*unwound, 0);
  // Opening the gate ends the child, then until_empty returns and the owner ends.
  EXPECT_EQ(gate_tx.try_send(true), TrySend::sent);
  EXPECT_TRUE(outer.wait_empty());
  EXPECT_EQ(*unwound, 1) << "the owner ended after its child";
}

// A member that is no coroutine: it counts in its set until it is dropped, hears the set's
// cancellation on its own executor, is waited for as a task is, and a closed set takes none.
TEST(TaskSet, AMemberCountsUntilDroppedAndHearsTheSetsCancellation) {
  // Member is joined and reset on the executor through posted handlers, so its creation, its
  // cancellation and its drop all happen on that executor.
  Runtime rt(2);
  const auto executor = rt.executor();
  TaskSet set;
  struct Held {
    std::optional<TaskSet::Member> member;
    std::atomic<int> heard{0};
  };
  Held held;
  std::promise<void> joined;
  asio::post(executor, [&set, &executor, &joined, h = &held] {
    // join returns an optional Member, empty on a closed set as checked at the end.
    h->member.emplace(*set.join(executor));
    // The handler counts only terminal cancellations, the kind abort_all is expected to send.
    h->member->slot().assign([h](asio::cancellation_type type) {
      if (type == asio::cancellation_type::terminal) {
        ++h->heard;
      }
    });
    joined.set_value();
  });
  joined.get_future().wait();
  EXPECT_EQ(set.size(), 1U);

  std::promise<void> emptied;
  // waiting must be kept alive: dropping the returned handle would abort the waiter.
  auto waiting = spawn(executor, [](const TaskSet* s, std::promise<void>* done) -> asio::awaitable<void> {
    co_await s->until_empty();
    done->set_value();
  }(&set, &emptied));
  set.abort_all();
  // The member's slot must hear the cancellation exactly once.
  ASSERT_TRUE(testing::eventually([&] { return held.heard.load() == 1; }));
  auto empty = emptied.get_future();
  // Cancellation alone does not empty the set, because a member counts until it is dropped.
  EXPECT_EQ(empty.wait_for(0s), std::future_status::timeout) << "the member still counts";

  // Dropping the member on its executor removes it, which releases until_empty.
  asio::post(executor, [h = &held] { h->member.reset(); });
  EXPECT_EQ(empty.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(set.size(), 0U);

  set.close();
  EXPECT_FALSE(set.join(executor).has_value());
}

// A handle kept past its runtime: the task, its strand and its context are gone by then, and
// dropping the handle must not post to any of them (AddressSanitizer catches the use otherwise).
TEST(Shutdown, HandlesDroppedAfterTheirRuntimeIsGoneDoNothing) {
  // The handles and the set are declared before the runtime, so they outlive it and are used only
  // after its destruction.
  AbortOnDrop handle;
  AbortOnDrop finished_handle;
  auto set = std::make_unique<TaskSet>();
  AbortOnDrop in_set;
  auto unwound = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    std::vector<std::shared_ptr<std::promise<void>>> started;
    for (int i = 0; i < 3; ++i) {
      started.push_back(std::make_shared<std::promise<void>>());
    }
    // A task owned by its handle alone, a task in the set without a handle and one with a handle
    // cover each way a task can be held.
    handle = spawn(rt.executor(), park(started[0], unwound));
    set->spawn(rt.executor(), park(started[1], unwound));
    in_set = set->spawn_with_handle(rt.executor(), park(started[2], unwound));
    // A handle to a task that has already ended, dropped after shutdown as well.
    finished_handle = spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
    for (auto& s : started) {
      s->get_future().wait();
    }
    EXPECT_FALSE(handle.finished());
  }
  // The runtime's destructor destroyed all three parked frames, so each Guard has run.
  EXPECT_EQ(*unwound, 3) << "the runtime destroyed its tasks";
  EXPECT_TRUE(handle.finished()) << "a task destroyed with its runtime has ended";
  EXPECT_EQ(set->size(), 0U) << "destroyed tasks leave their set";
  EXPECT_TRUE(set->wait_empty());
  // Aborting, overwriting and resetting after shutdown must each do nothing.
  handle.abort();
  in_set = AbortOnDrop();
  finished_handle = AbortOnDrop();
  set->abort_all();
  set.reset();
}

TEST(Queue, DeliversInPushOrderAcrossProducersAndWaitsWhenEmpty) {
  // Four workers and four producer threads push without any coroutine, so push is called from
  // plain threads.
  Runtime rt(4);
  Queue<int> queue;
  std::vector<std::thread> producers;
  constexpr int per_producer = 2000;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < per_producer; ++i) {
        // Producer p pushes p * 2000 up to p * 2000 + 1999, for example 4000 to 5999 for p = 2.
        queue.push(p * per_producer + i);
      }
    });
  }
  auto received = run_async(rt, [](Queue<int>& q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (items.size() < 4 * per_producer) {
      // pop yields an optional, dereferenced without a check because the queue stays open until
      // all 8000 items arrive.
      items.push_back(*co_await q.pop());
    }
    co_return items;
  }(queue));
  for (auto& t : producers) {
    t.join();
  }
  // Each producer's items arrive in the order it pushed them.
  std::vector<int> last(4, -1);
  for (int item : received) {
    // Dividing by 2000 recovers the producer, for example 4123 / 2000 = 2.
    const auto producer = static_cast<std::size_t>(item / per_producer);
    // Items from one producer must strictly increase, though producers may interleave.
    EXPECT_GT(item, last[producer]);
    last[producer] = item;
  }
  queue.close();
  auto after_close = run_async(rt, [](Queue<int>& q) -> asio::awaitable<bool> {
    // A closed queue's pop gives an empty optional instead of waiting.
    co_return !(co_await q.pop()).has_value();
  }(queue));
  EXPECT_TRUE(after_close);
  queue.push(1);  // dropped, never blocks
}

TEST(Ack, TheWaiterIsReleasedWhetherTheAckIsSentOrDropped) {
  Runtime rt(2);
  // Both rounds must release the waiter: once through send and once through the Ack's destruction.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "sent");
    Queue<std::pair<int, std::optional<Ack>>> queue;
    // The consumer's handle is kept so it is not aborted before it takes the item.
    auto consumer = spawn(rt.executor(), [](Queue<std::pair<int, std::optional<Ack>>>& q, bool d) -> asio::awaitable<void> {
      auto item = co_await q.pop();
      if (!d) {
        item->second->send();
      }
      // Dropping the item drops the Ack, which must still release the waiter.
    }(queue, drop));
    bool released = run_async(rt, [](Queue<std::pair<int, std::optional<Ack>>>& q) -> asio::awaitable<bool> {
      // make returns the Ack sent with the item and the waiter's side that is released by it.
      auto [ack, wait] = Ack::make();
      q.push({7, std::move(ack)});
      co_await wait.wait();
      co_return true;
    }(queue), 5s);
    EXPECT_TRUE(released);
  }
}

TEST(Ack, ManyConcurrentWaitersEachSeeTheirOwnAcknowledgement) {
  Runtime rt(4);
  Queue<std::pair<int, Ack>> queue;
  std::atomic<int> handled{0};
  // The consumer loops for ever and ends only when its handle is dropped at the end of the test.
  auto consumer = spawn(rt.executor(), [](Queue<std::pair<int, Ack>>& q, std::atomic<int>& count) -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await q.pop();
      ++count;
      item->second.send();
    }
  }(queue, handled));
  auto all = run_async(rt, [](Queue<std::pair<int, Ack>>& q, std::atomic<int>& count) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto bad = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 200; ++i) {
      // Each of the 200 waiters runs on its own strand, so their pushes and waits run
      // concurrently.
      asio::co_spawn(asio::make_strand(executor), [](Queue<std::pair<int, Ack>>& qq, std::atomic<int>& c, int n,
                                                      std::shared_ptr<std::atomic<int>> d,
                                                      std::shared_ptr<std::atomic<int>> b) -> asio::awaitable<void> {
        auto [ack, wait] = Ack::make();
        qq.push({n, std::move(ack)});
        co_await wait.wait();
        // A waiter released while the consumer had handled nothing yet counts as bad.
        if (c.load() < 1) {
          ++*b;
        }
        ++*d;
      }(q, count, i, done, bad), asio::detached);
    }
    // The coroutine polls every 1 ms until all 200 waiters are released.
    while (*done < 200) {
      co_await sleep_for(1ms);
    }
    co_return *bad == 0;
  }(queue, handled));
  EXPECT_TRUE(all);
  EXPECT_EQ(handled, 200);
}

TEST(Watch, CoalescesNoticesAndAlwaysShowsTheLatestValue) {
  // The Watch starts at version 0 and each publish adds one, so four publishes reach version 4.
  Watch<int> watch(0);
  std::atomic<int> notices{0};
  auto subscription = watch.subscribe([&notices] { ++notices; });
  // One notice covers these three publishes, because the subscriber has not taken the value in
  // between.
  watch.publish(1);
  watch.publish(2);
  watch.publish(3);
  EXPECT_EQ(notices, 1) << "changes before the subscriber looked are one notice";
  // take returns the newest value and re-arms the subscription, so the next publish gives a second
  // notice.
  EXPECT_EQ(*subscription.take(), 3);
  watch.publish(4);
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(watch.version(), 4U);
  EXPECT_EQ(*watch.get(), 4);
}

TEST(Watch, AtOnceNoticesTheValueSoFarAndNoNoticeFollowsTheUnsubscription) {
  Watch<int> watch(7);
  std::atomic<int> notices{0};
  // at_once sends the first notice during subscribe, for the value already there.
  auto subscription = watch.subscribe([&notices] { ++notices; }, Watch<int>::FirstNotice::at_once);
  EXPECT_EQ(notices, 1) << "told at once, before any change";
  // No second notice comes while the first is untaken, and the take then sees 8 rather than 7.
  watch.publish(8);
  EXPECT_EQ(notices, 1) << "the first notice is not taken yet";
  EXPECT_EQ(*subscription.take(), 8);

  // A notice under way on the publishing thread holds the unsubscription until it returned.
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  // The callback blocks on the gate the first time it runs, and any later call counts as late.
  auto slow = std::make_unique<Watch<int>::Subscription>(watch.subscribe([&] {
    if (returned) {
      ++late;
      return;
    }
    entered.set_value();
    gate.wait();
  }));
  // The publish runs on its own thread and stays inside the blocked callback.
  std::thread publisher([&watch] { watch.publish(9); });
  entered.get_future().wait();
  std::thread dropper([&slow, &returned] {
    // Resetting the subscription must block until the callback under way returns.
    slow.reset();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "the unsubscription waits for the notice under way";
  release.set_value();
  dropper.join();
  publisher.join();
  // After the unsubscription no callback may run, so late stays 0.
  watch.publish(10);
  EXPECT_EQ(late, 0);
}

TEST(Watch, ChangedWaitsForANewerVersion) {
  Runtime rt(2);
  Watch<std::string> watch("a");
  auto seen = run_async(rt, [](Watch<std::string> w) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // The publish is posted to the coroutine's executor, so it runs after changed has begun
    // waiting.
    asio::post(executor, [w]() mutable { w.publish("b"); });
    // changed(0) waits for a version above 0 and gives a pointer to the value with its version,
    // "b" and 1 here, so the result is "b1".
    auto [value, version] = co_await w.changed(0);
    co_return *value + std::to_string(version);
  }(watch));
  EXPECT_EQ(seen, "b1");
}

// Sets its promise when destroyed: tells the test that whatever held it is gone.
struct Farewell {
  std::shared_ptr<std::promise<void>> gone;
  explicit Farewell(std::shared_ptr<std::promise<void>> p) : gone(std::move(p)) {}
  // The moved-from object gives up its pointer, so only the last holder sets the promise, and only
  // once.
  Farewell(Farewell&& other) noexcept : gone(std::move(other.gone)) {}
  Farewell(const Farewell&) = delete;
  ~Farewell() {
    if (gone) {
      gone->set_value();
    }
  }
};

TEST(Shutdown, ABlockingJobThatOutlivesItsRuntimeTouchesNothingOfIt) {
  // Held by unique_ptr so the runtime can be destroyed while the job is blocked.
  auto rt = std::make_unique<Runtime>(2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto job_done = finished->get_future();
  spawn_detached(rt->executor(), [](std::shared_future<void> g, std::shared_ptr<std::promise<void>> s,
                                    std::shared_ptr<std::promise<void>> f) -> asio::awaitable<void> {
    // The job holds the Farewell, so the promise is set only when the job object itself is
    // destroyed.
    auto job = [g, s, farewell = Farewell(std::move(f))] {
      s->set_value();
      g.wait();
      return 1;
    };
    co_await run_blocking(std::move(job));
  }(gate, started, std::move(finished)));
  // The job is blocked on the gate when the runtime goes away.
  started->get_future().wait();
  rt.reset();  // the task is abandoned with its context
  // Opening the gate lets the job return into a runtime that no longer exists.
  release.set_value();
  // The job's own state goes only after its result was dropped; nothing of the runtime is used.
  EXPECT_EQ(job_done.wait_for(10s), std::future_status::ready);
}

TEST(Shutdown, ATaskWaitingOnAQueueItOwnsIsDestroyedWithTheRuntime) {
  // The Farewell sets this promise when the task frame that holds it is destroyed.
  auto gone = std::make_shared<std::promise<void>>();
  auto destroyed = gone->get_future();
  {
    Runtime rt(2);
    auto queue = std::make_shared<Queue<int>>();
    auto waiting = std::make_shared<std::promise<void>>();
    // The task holds the queue that holds the task's waiter: only the shutdown can end it.
    spawn_detached(rt.executor(), [](std::shared_ptr<Queue<int>> q, [[maybe_unused]] Farewell farewell,
                                     std::shared_ptr<std::promise<void>> w) -> asio::awaitable<void> {
      w->set_value();
      // The pop never completes, since nothing pushes, so the frame stays suspended until the
      // runtime is destroyed.
      co_await q->pop();
    }(std::move(queue), Farewell(std::move(gone)), waiting));
    waiting->get_future().wait();
  }
  // Ready at once: the runtime's destructor destroyed the frame before returning.
  EXPECT_EQ(destroyed.wait_for(0s), std::future_status::ready);
}


TEST(Runtime, SpreadWalksTheWorkersAndLeavesForeignExecutorsAlone) {
  // Three workers, so six spread steps must reach each worker's context at least once.
  Runtime rt(3);
  const auto first = rt.executor();
  std::set<const void*> contexts;
  auto probe = first;
  for (int i = 0; i < 6; ++i) {
    probe = spread(probe);
    // The address of the io_context behind an executor tells the workers apart.
    contexts.insert(&asio::query(probe, asio::execution::context));
  }
  EXPECT_EQ(contexts.size(), 3U) << "every worker gets its turn";

  asio::io_context foreign;
  const asio::any_io_executor alone = foreign.get_executor();
  // An executor that does not belong to any runtime comes back unchanged.
  EXPECT_EQ(spread(alone), alone);
}

TEST(Runtime, ShutsDownTasksThatOwnWorkOnOtherWorkers) {
  // A parent on one worker owns children spread to the others; destroying the runtime while all
  // of them are suspended must touch nothing that is already gone.
  auto started = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(4);
    // The children live in the parent's frame but run on other workers, so shutdown destroys
    // frames that own work spread over several contexts.
    auto parent = [](asio::any_io_executor here, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
      TaskSet children;
      for (int i = 0; i < 8; ++i) {
        children.spawn(spread(here), [](std::shared_ptr<std::atomic<int>> c) -> asio::awaitable<void> {
          ++*c;
          co_await sleep_for(std::chrono::hours(1));
        }(count));
      }
      co_await sleep_for(std::chrono::hours(1));
    };
    // The parent on the last worker: the workers before it go first.
    auto executor = rt.executor();
    // The loop calls rt.executor() three more times, four in all, and the comment above ties that
    // to the last of the four workers.
    for (int i = 0; i < 3; ++i) {
      executor = rt.executor();
    }
    spawn_detached(executor, parent(executor, started));
    // Polls until all eight children are running, so every frame is suspended when the runtime is
    // destroyed.
    for (int i = 0; i < 500 && *started < 8; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(*started, 8);
  }
}

}  // namespace
}  // namespace lanternquill::runtime
