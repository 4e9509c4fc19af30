// The one suspension primitive behind the kit's queues, acknowledgements, watches and blocking
// jobs: a single waiting coroutine that is completed at most once, from any thread, or cancelled
// through its cancellation slot. Internal to the runtime kit.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace lanternquill::runtime::detail {

namespace asio = boost::asio;

template <class T>
class Waiter : public std::enable_shared_from_this<Waiter<T>> {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;

  /// Takes the concrete completion handler of an initiation; it resumes on its own executor.
  template <class ConcreteHandler>
  explicit Waiter(ConcreteHandler handler)
      : executor_(asio::get_associated_executor(handler)), handler_(std::move(handler)) {}

  /// Connects the waiter to its handler's cancellation slot. Call once, on the waiting side,
  /// right after the waiter is made (the slot is not thread-safe).
  void arm() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->cancel();
        }
      });
    }
  }

  /// Completes the wait with a value; a no-op when it already completed or was cancelled.
  /// Safe from any thread: the waiter resumes on its own executor.
  void finish(T value) {
    asio::post(executor_, [self = this->shared_from_this(), value = std::move(value)]() mutable {
      auto handler = self->take();
      if (!handler) {
        return;
      }
      asio::get_associated_cancellation_slot(*handler).clear();
      std::move (*handler)(nullptr, std::optional<T>(std::move(value)));
    });
  }

 private:
  void cancel() {
    auto handler = take();
    if (!handler) {
      return;
    }
    asio::post(executor_, [handler = std::move(*handler)]() mutable {
      std::move(handler)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                         std::nullopt);
    });
  }

  std::optional<Handler> take() {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      return std::nullopt;
    }
    return std::optional<Handler>(std::move(handler_));
  }

  std::mutex mutex_;
  asio::any_io_executor executor_;
  Handler handler_;
};

using Notice = Waiter<std::monostate>;

/// Suspends until notified. `register_waiter` runs under the caller's own lock inside the
/// initiation: it returns true when there is nothing to wait for, or stores the waiter (to be
/// finished later) and returns false. Throws operation_aborted when the wait is cancelled.
template <class Register>
asio::awaitable<void> wait_for_notice(Register register_waiter) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::optional<std::monostate>)>(
      [](auto handler, Register reg) {
        auto waiter = std::make_shared<Notice>(std::move(handler));
        waiter->arm();
        if (reg(waiter)) {
          waiter->finish({});
        }
      },
      asio::use_awaitable, std::move(register_waiter));
}

}  // namespace lanternquill::runtime::detail
