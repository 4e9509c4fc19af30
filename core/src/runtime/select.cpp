#include "runtime/select.hpp"

#include <boost/asio/steady_timer.hpp>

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
