// Waiting for the first of several sources without taking anything from the others.
//
// A source is anything with `bool ready()` (something can be taken now without waiting) and
// `bool arm_ready(std::shared_ptr<Notice>)` (true when ready now; otherwise keep the
// notice and finish it once ready): the kit's `Receiver`, `JoinSet`, `JoinHandle`, `Deadline`
// and `Ticker`. `first_ready` only waits for readiness; the caller then takes from the one source
// it names (`try_receive`, `try_next`, `take`, ...). Since waiting consumes nothing, the sources
// that lose lose nothing and cancelling the wait is harmless. A source that must never be
// cancelled mid-operation (a WebSocket read) is read by a task of its own that feeds a channel of
// capacity 1, and the channel's receiver is the source.
//
// A source has one consumer: only its owning task waits on it.
#pragma once

#include "runtime/async.hpp"
#include "runtime/notice.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lanternquill::runtime {

/// `at + by`, or the latest representable instant when that would overflow.
std::chrono::steady_clock::time_point add_saturating(std::chrono::steady_clock::time_point at,
                                                     std::chrono::steady_clock::duration by) noexcept;

/// Waits until one of `sources` is ready and returns its position among them. The sources are
/// checked starting at position `start` (taken modulo their number; draw it at random for
/// fairness) and in order from there, wrapping around; the first found ready is named. A null
/// source is skipped; with every source null this waits until cancelled. Takes nothing from any
/// source; cancellation throws operation_aborted.
template <class... Sources>
asio::awaitable<std::size_t> first_ready(std::size_t start, Sources*... sources) {
  constexpr std::size_t count = sizeof...(Sources);
  static_assert(count > 0, "first_ready needs at least one source");
  start %= count;
  for (;;) {
    const std::array<bool, count> ready{(sources != nullptr && sources->ready())...};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = (start + i) % count;
      if (ready[at]) {
        co_return at;
      }
    }
    // One notice for all: the first source to become ready finishes it, later ones find it
    // finished. Each source keeps it only until it is replaced by the source's next waiter; the
    // wait keeps it too, so that sources that will never be ready (or none) leave it to
    // cancellation instead of dropping it.
    std::shared_ptr<Notice> keep;
    auto arm = [&keep, sources...](const std::shared_ptr<Notice>& waiter) {
      keep = waiter;
      bool any = false;
      ((any = any || (sources != nullptr && sources->arm_ready(waiter))), ...);
      return any;
    };
    co_await wait_for_notice(std::move(arm));
  }
}

/// How two operands of `run_both` ended.
struct BothEnded {
  /// Each one's error, in the order given; none for one that was stopped.
  std::array<boost::system::error_code, 2> errors;
  /// Whether each one was stopped (cancelled) by the other: what it did after that is no result.
  std::array<bool, 2> stopped{};
  std::size_t first = 0;  // which one ended first (0 or 1)
};

/// Whether operand `which` (0 or 1) of `run_both`, ended with `error`, stops the other one.
using StopRule = bool (*)(std::size_t which, const boost::system::error_code& error);

/// Runs `first` and `second` at once, each as a coroutine of its own on the caller's executor,
/// until both have ended; one that ends while `stops` holds for it cancels the other (an
/// exception always does). Cancelling the caller cancels both. Both have ended when it returns,
/// also when it throws: an exception of either (other than the cancellation of one that was
/// stopped) is rethrown, and a cancelled caller gets operation_aborted. Cancellation reaches an
/// operand from the caller's executor only, so nothing is left to run after the operand ended.
asio::awaitable<BothEnded> run_both(asio::awaitable<boost::system::error_code> first,
                                    asio::awaitable<boost::system::error_code> second, StopRule stops);

/// `run_both` where the first error stops the other one: gives the error of the one that ended
/// first with an error, or no error.
asio::awaitable<boost::system::error_code> run_both(asio::awaitable<boost::system::error_code> first,
                                                    asio::awaitable<boost::system::error_code> second);

/// A time limit that acts when it passes, instead of being raced with what it limits: `expire`
/// runs once the limit has passed, unless the limit was disarmed or destroyed before. It ends
/// what the task waits for (closes a stream, cancels a socket's wait), so that the wait itself
/// ends. Not thread-safe: it belongs to one task and is made with that task's executor (`co_await
/// asio::this_coro::executor`), on which `expire` runs, between the task's own steps.
class Expiry {
 public:
  using Clock = std::chrono::steady_clock;

  Expiry(const asio::any_io_executor& executor, Clock::duration limit, std::function<void()> expire);
  Expiry(const Expiry&) = delete;
  Expiry& operator=(const Expiry&) = delete;
  ~Expiry();

  /// The limit no longer applies: true when that was in time, false when `expire` has run.
  bool disarm();
  [[nodiscard]] bool expired() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// A point in time that a task can wait for or test, moved at will. Not thread-safe: it belongs
/// to one task, and is made with that task's executor (`co_await asio::this_coro::executor`),
/// on which its timer completes.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// A deadline due at `due`; the default never passes until it is moved.
  explicit Deadline(const asio::any_io_executor& executor, Clock::time_point due = Clock::time_point::max());
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  /// Moves the deadline, earlier or later.
  void set(Clock::time_point due);
  [[nodiscard]] Clock::time_point due() const noexcept;

  /// Ready for `first_ready` once the deadline has passed.
  [[nodiscard]] bool ready() const;

  /// Waits until the deadline has passed (cancellable).
  asio::awaitable<void> wait();

  /// For `first_ready`: true when passed, otherwise keeps `waiter` to be finished when it passes.
  bool arm_ready(std::shared_ptr<Notice> waiter);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// A periodic tick whose ticks are due at start + k * period (k = 0, 1, ...), the first one at
/// the start. A tick is taken explicitly; ticks missed while the owner was busy stay due one after
/// another until the owner caught up. Not thread-safe, like `Deadline`.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts now. A period shorter than 1 ns counts as 1 ns.
  Ticker(const asio::any_io_executor& executor, Clock::duration period);

  /// Ready for `first_ready` while a tick is due.
  [[nodiscard]] bool ready() const { return next_.ready(); }
  bool arm_ready(std::shared_ptr<Notice> waiter) { return next_.arm_ready(std::move(waiter)); }

  /// Takes the tick that is due (call it when ready): the next one is due a period later.
  void take();

  /// Waits for the next due tick and takes it (cancellable; a cancelled wait takes nothing).
  asio::awaitable<void> tick();

  [[nodiscard]] Clock::time_point due() const noexcept { return next_.due(); }

 private:
  Deadline next_;
  Clock::duration period_;
};

}  // namespace lanternquill::runtime
