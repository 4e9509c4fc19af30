#include "runtime/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>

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

// The first failure stops the other one.
struct StopOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                       const boost::system::error_code& ec) const noexcept {
    return failure || ec ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<boost::system::error_code> run_both(asio::awaitable<boost::system::error_code> first,
                                                    asio::awaitable<boost::system::error_code> second) {
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                       asio::co_spawn(executor, std::move(second), asio::deferred));
  auto waiting = std::move(group).async_wait(StopOnFailure{}, asio::use_awaitable);
  auto [order, first_failure, first_error, second_failure, second_error] = co_await std::move(waiting);
  // One that was stopped ends with a cancellation; when the caller itself was not cancelled,
  // that was the other one's failure, which is the result.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  for (const auto& failure : {first_failure, second_failure}) {
    if (failure && !is_cancellation(failure)) {
      std::rethrow_exception(failure);
    }
  }
  const boost::system::error_code& earlier = order[0] == 0 ? first_error : second_error;
  const boost::system::error_code& later = order[0] == 0 ? second_error : first_error;
  co_return earlier ? earlier : later;
}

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
  std::shared_ptr<detail::Notice> waiter;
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
    auto register_waiter = [this](std::shared_ptr<detail::Notice> waiter) { return arm_ready(std::move(waiter)); };
    co_await detail::wait_for_notice(std::move(register_waiter));
  }
}

bool Deadline::arm_ready(std::shared_ptr<detail::Notice> waiter) {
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
