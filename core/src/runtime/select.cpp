#include "runtime/select.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace lanternquill::runtime {

using Clock = std::chrono::steady_clock;

Clock::time_point add_saturating(Clock::time_point at, Clock::duration by) noexcept {
  if (by > Clock::duration::zero() && at > Clock::time_point::max() - by) {
    return Clock::time_point::max();
  }
  if (by < Clock::duration::zero() && at < Clock::time_point::min() - by) {
    return Clock::time_point::min();
  }
  return at + by;
}

namespace {

using boost::system::error_code;

// The two operands of one `run_both` as they run. Touched only on the caller's executor: both
// operands run there and complete there, and the caller's cancellation is emitted there. So a
// signal is emitted only at an operand that is still running, never from another thread, and
// nothing is queued to emit later.
struct Both {
  explicit Both(StopRule rule) : stops(rule) {}

  void stop(std::size_t which) {
    if (stopped[which]) {
      return;
    }
    stopped[which] = true;
    if (running[which]) {
      signals[which].emit(asio::cancellation_type::terminal);
    }
  }

  void end(std::size_t which, const std::exception_ptr& failure, const error_code& error) {
    running[which] = false;
    if (ends++ == 0) {
      ended.first = which;
    }
    ended.stopped[which] = stopped[which];
    if (!stopped[which]) {
      ended.errors[which] = error;
    }
    if (failure && !is_cancellation(failure)) {
      failures[which] = failure;
    }
    if (failure || stops(which, error)) {
      stop(1 - which);
    }
    if (ends == 2) {
      finish();
    }
  }

  void finish() {
    auto handler = std::move(*waiter);
    waiter.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    std::exception_ptr failure = failures[0] ? failures[0] : failures[1];
    asio::post(*waiter_executor, [handler = std::move(handler), failure, result = ended]() mutable {
      std::move(handler)(failure, result);
    });
  }

  StopRule stops;
  std::array<asio::cancellation_signal, 2> signals;
  std::array<bool, 2> running{};  // started and not ended yet
  std::array<bool, 2> stopped{};
  std::array<std::exception_ptr, 2> failures;
  BothEnded ended;
  std::size_t ends = 0;
  // The caller's. Only the operands hold this record, so that a runtime that shuts down while
  // they run destroys it, and the waiting caller with it.
  std::optional<asio::any_completion_handler<void(std::exception_ptr, BothEnded)>> waiter;
  std::optional<asio::any_io_executor> waiter_executor;
};

struct StartBoth {
  template <class Handler>
  void operator()(Handler handler, StopRule stops, const asio::any_io_executor& executor,
                  asio::awaitable<error_code> first, asio::awaitable<error_code> second) const {
    const auto both = std::make_shared<Both>(stops);
    both->waiter_executor.emplace(asio::get_associated_executor(handler));
    both->waiter.emplace(std::move(handler));
    // The erased handler's own slot, which the caller's feeds.
    auto slot = asio::get_associated_cancellation_slot(*both->waiter);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Both>(both)](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->stop(0);
          self->stop(1);
        }
      });
    }
    std::array<asio::awaitable<error_code>, 2> operands{std::move(first), std::move(second)};
    for (std::size_t which = 0; which < 2; ++which) {
      if (both->stopped[which]) {
        both->end(which, nullptr, {});  // the first one ended at once and stopped this one before it began
        continue;
      }
      both->running[which] = true;
      // The completion handler names no executor of its own, so the operand's cancellation is
      // emitted straight into it, not dispatched for later.
      asio::co_spawn(executor, std::move(operands[which]),
                     asio::bind_cancellation_slot(both->signals[which].slot(),
                                                  [both, which](std::exception_ptr failure, error_code error) {
                                                    both->end(which, failure, error);
                                                  }));
    }
  }
};

}  // namespace

asio::awaitable<BothEnded> run_both(asio::awaitable<error_code> first, asio::awaitable<error_code> second,
                                    StopRule stops) {
  const auto executor = co_await asio::this_coro::executor;
  // An exception of either operand is rethrown here.
  auto running = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, BothEnded)>(
      StartBoth{}, asio::use_awaitable, stops, executor, std::move(first), std::move(second));
  const BothEnded ended = co_await std::move(running);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return ended;
}

asio::awaitable<error_code> run_both(asio::awaitable<error_code> first, asio::awaitable<error_code> second) {
  auto running = run_both(std::move(first), std::move(second),
                          [](std::size_t, const error_code& error) { return static_cast<bool>(error); });
  const BothEnded ended = co_await std::move(running);
  const error_code& earlier = ended.errors[ended.first];
  co_return earlier ? earlier : ended.errors[1 - ended.first];
}

struct Expiry::State {
  State(const asio::any_io_executor& executor, std::function<void()> action)
      : timer(executor), expire(std::move(action)) {}

  asio::steady_timer timer;
  std::function<void()> expire;  // empty once disarmed or run
  bool expired = false;
};

Expiry::Expiry(const asio::any_io_executor& executor, Clock::duration limit, std::function<void()> expire)
    : state_(std::make_shared<State>(executor, std::move(expire))) {
  state_->timer.expires_at(add_saturating(Clock::now(), limit));
  // The wait holds the state weakly: once the limit is destroyed, a wait that completed just
  // before touches nothing.
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->expire) {
      return;
    }
    self->expired = true;
    const auto action = std::move(self->expire);
    self->expire = nullptr;
    action();
  });
}

Expiry::~Expiry() = default;  // the timer's wait ends with it

bool Expiry::disarm() {
  if (state_->expire) {
    state_->expire = nullptr;
    state_->timer.cancel();
  }
  return !state_->expired;
}

bool Expiry::expired() const noexcept { return state_->expired; }

// At most one wait is pending on the timer. It is re-armed only when the deadline moved earlier
// than that wait; a deadline moved later is noticed when the wait ends, so moving it often (on
// every message) costs no timer operation.
struct Deadline::State {
  explicit State(const asio::any_io_executor& executor, Clock::time_point at) : timer(executor), due(at) {}

  asio::steady_timer timer;
  Clock::time_point due;
  bool watching = false;
  Clock::time_point watched;      // what the pending wait ends at
  std::uint64_t generation = 0;  // of the pending wait: an older one that ends is stale
  std::shared_ptr<Notice> waiter;
};

namespace {

void watch(const std::shared_ptr<Deadline::State>& state) {
  state->watching = true;
  state->watched = state->due;
  const auto generation = ++state->generation;
  state->timer.expires_at(state->due);  // ends an earlier wait
  state->timer.async_wait([weak = std::weak_ptr<Deadline::State>(state), generation](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || self->generation != generation) {
      return;  // the deadline is gone, or a newer wait replaced this one
    }
    self->watching = false;
    if (Clock::now() >= self->due) {
      if (auto waiter = std::move(self->waiter)) {
        waiter->finish({});
      }
    } else if (self->waiter) {
      watch(self);  // moved later meanwhile
    }
  });
}

}  // namespace

Deadline::Deadline(const asio::any_io_executor& executor, Clock::time_point due)
    : state_(std::make_shared<State>(executor, due)) {}

Deadline::~Deadline() = default;

void Deadline::set(Clock::time_point due) {
  state_->due = due;
  if (state_->watching && due < state_->watched) {
    watch(state_);
  }
}

Clock::time_point Deadline::due() const noexcept { return state_->due; }

bool Deadline::ready() const { return Clock::now() >= state_->due; }

asio::awaitable<void> Deadline::wait() {
  while (!ready()) {
    auto register_waiter = [this](std::shared_ptr<Notice> waiter) { return arm_ready(std::move(waiter)); };
    co_await wait_for_notice(std::move(register_waiter));
  }
}

bool Deadline::arm_ready(std::shared_ptr<Notice> waiter) {
  if (ready()) {
    return true;
  }
  state_->waiter = std::move(waiter);
  if (!state_->watching || state_->due < state_->watched) {
    watch(state_);
  }
  return false;
}

Ticker::Ticker(const asio::any_io_executor& executor, Clock::duration period)
    : next_(executor, Clock::now()), period_(std::max(period, Clock::duration(1))) {}

void Ticker::take() { next_.set(add_saturating(next_.due(), period_)); }

asio::awaitable<void> Ticker::tick() {
  co_await next_.wait();
  take();
}

}  // namespace lanternquill::runtime
