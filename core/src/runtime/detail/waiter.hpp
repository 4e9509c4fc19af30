// The one suspension primitive behind the kit's queues, acknowledgements, watches and blocking
// jobs: a single waiting coroutine that is completed at most once, from any thread, or cancelled
// through its cancellation slot. Internal to the runtime kit; other modules wait through
// runtime/notice.hpp.
//
// When the I/O context shuts down, every waiter still pending is abandoned: its handler (and with
// it the suspended coroutine) and its executor are destroyed then, as Asio does with pending I/O.
// A blocking job that ends later, or a queue that outlives the runtime, then touches nothing of
// the destroyed context. Task handles register in the same way (async.cpp), so that a handle
// dropped after its runtime is gone touches nothing of it either.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanternquill::runtime::detail {

namespace asio = boost::asio;

/// A waiter (or a task handle) as its context's shutdown sees it.
class Abandonable {
 public:
  /// Destroys the pending handler and the executor without running anything; afterwards
  /// nothing is posted to the context any more.
  virtual void abandon() noexcept = 0;

 protected:
  ~Abandonable() = default;
};

/// The pending waiters and live task handles of one execution context, abandoned when it shuts
/// down. `closed` tells later arrivals that the context is gone.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  struct Shared {
    std::mutex mutex;
    bool closed = false;
    std::unordered_map<const Abandonable*, std::weak_ptr<Abandonable>> waiters;
  };

  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

  [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Abandonable>> pending;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      for (auto& entry : shared_->waiters) {
        pending.push_back(std::move(entry.second));
      }
      shared_->waiters.clear();
    }
    // Outside the lock: destroying a coroutine may end other waiters.
    for (auto& weak : pending) {
      if (auto waiter = weak.lock()) {
        waiter->abandon();
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

/// Registers `item` to be abandoned when `context` shuts down. Gives the registry to hand to
/// `leave` later, or null when the context has shut down already (then nothing was registered).
inline std::shared_ptr<WaiterRegistry::Shared> join_registry(asio::execution_context& context,
                                                             const std::shared_ptr<Abandonable>& item) {
  auto registry = asio::use_service<WaiterRegistry>(context).shared();
  std::lock_guard lock(registry->mutex);
  if (registry->closed) {
    return nullptr;
  }
  registry->waiters.emplace(item.get(), std::weak_ptr<Abandonable>(item));
  return registry;
}

/// Takes `item` out of the registry `join_registry` gave (null: nothing to do).
inline void leave_registry(const std::shared_ptr<WaiterRegistry::Shared>& registry, const Abandonable* item) {
  if (registry) {
    std::lock_guard lock(registry->mutex);
    registry->waiters.erase(item);
  }
}

template <class T>
class Waiter final : public Abandonable, public std::enable_shared_from_this<Waiter<T>> {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;

  /// Takes the concrete completion handler of an initiation; it resumes on its own executor.
  template <class ConcreteHandler>
  explicit Waiter(ConcreteHandler handler)
      : executor_(asio::get_associated_executor(handler)), handler_(std::move(handler)) {}

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  ~Waiter() { leave_registry(registry_, this); }

  /// Connects the waiter to its handler's cancellation slot and to its context's shutdown. Call
  /// once, on the waiting side, right after the waiter is made (the slot is not thread-safe).
  void arm() {
    registry_ = join_registry(asio::query(executor_, asio::execution::context), this->shared_from_this());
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
    // Posted under the lock, so that a shutdown abandoning this waiter waits for the post.
    std::lock_guard lock(mutex_);
    if (!handler_) {
      return;
    }
    asio::post(executor_, [self = this->shared_from_this(), value = std::move(value)]() mutable {
      auto handler = self->take();
      if (!handler) {
        return;
      }
      asio::get_associated_cancellation_slot(*handler).clear();
      std::move (*handler)(nullptr, std::optional<T>(std::move(value)));
    });
  }

  void abandon() noexcept override {
    // Moved out by construction: Asio 1.81's move assignment of a handler recurses for ever.
    std::optional<Handler> handler;
    std::optional<asio::any_io_executor> executor;
    {
      std::lock_guard lock(mutex_);
      handler.emplace(std::move(handler_));
      executor.emplace(std::move(executor_));
      executor_ = asio::any_io_executor();
    }
  }

 private:
  void cancel() {
    std::optional<Handler> handler;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        return;
      }
      handler.emplace(std::move(handler_));
      executor = executor_;
    }
    asio::post(executor, [handler = std::move(*handler)]() mutable {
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
  std::shared_ptr<WaiterRegistry::Shared> registry_;
};

}  // namespace lanternquill::runtime::detail
