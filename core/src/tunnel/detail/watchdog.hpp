// A time limit over a run of steps: once it passes, `on_expiry` ends whatever step is running
// (closes the connection, cancels the lookup). Stopping it settles it for good: a completion of
// its timer that was already queued when it was stopped (the limit passing just as the last step
// ended) finds it stopped and does nothing, where cancelling the timer could no longer revoke it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace lanternquill::tunnel::detail {

/// Used on one strand only: `executor` is the strand of the steps it limits, where its expiry
/// runs too.
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>(executor, std::move(on_expiry))) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->stopped) {
        return;
      }
      state->expired = true;
      state->on_expiry();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { stop(); }

  /// The limit no longer applies; `on_expiry` is not called from now on.
  void stop() {
    state_->stopped = true;
    state_->timer.cancel();
  }

  /// True once the limit passed before the watchdog was stopped.
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& executor, std::function<void()> expiry)
        : timer(executor), on_expiry(std::move(expiry)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool stopped = false;
    bool expired = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace lanternquill::tunnel::detail
