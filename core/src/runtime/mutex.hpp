// An asynchronous lock with one permit. Holding the lock is owning its permit, a value that may
// move to another thread (into a blocking job) and be given back there, so that the lock stays
// taken exactly as long as the work it guards really runs.
#pragma once

#include "runtime/notice.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lanternquill::runtime {

/// A lock with one permit, handed to its waiters in the order they came. Thread-safe.
///
/// A waiter whose task is cancelled takes nothing (a permit handed to it at the same moment goes
/// on to the next waiter). A waiter that is abandoned when its I/O context shuts down keeps the
/// permit it was handed: at shut-down nothing waits any more.
class AsyncMutex {
  struct Shared;

 public:
  /// The one permit of a lock; giving it back (or destroying it) hands it to the next waiter.
  /// Move-only. May be moved to and released on any thread.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    /// Gives the permit back; a no-op for an empty permit or one already given back.
    void release() noexcept {
      if (auto shared = std::move(shared_)) {
        hand_on(*shared);
      }
    }

    /// True while this permit holds the lock.
    explicit operator bool() const noexcept { return shared_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Permit(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  AsyncMutex() : shared_(std::make_shared<Shared>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the permit is free and takes it. Cancellable: a cancelled wait throws
  /// operation_aborted and leaves the lock as it was.
  boost::asio::awaitable<Permit> lock() {
    auto shared = shared_;
    auto entry = std::make_shared<Entry>();
    auto register_waiter = [shared, entry](std::shared_ptr<Notice> waiter) {
      std::lock_guard lock(shared->mutex);
      if (!shared->held) {
        shared->held = true;
        entry->granted = true;
        return true;
      }
      entry->notice = std::move(waiter);
      shared->waiting.push_back(entry);
      return false;
    };
    try {
      co_await wait_for_notice(std::move(register_waiter));
    } catch (...) {
      give_up(*shared, entry);
      throw;
    }
    co_return Permit(std::move(shared));
  }

  /// The permit when it is free now, else nothing.
  std::optional<Permit> try_lock() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->held) {
      return std::nullopt;
    }
    shared_->held = true;
    return std::optional<Permit>(Permit(shared_));
  }

  /// True while some permit holds the lock (a snapshot).
  [[nodiscard]] bool locked() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held;
  }

 private:
  struct Entry {
    std::shared_ptr<Notice> notice;
    bool granted = false;  // under Shared::mutex
  };

  struct Shared {
    std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Entry>> waiting;
  };

  // Passes the permit to the first waiter, or frees the lock when nobody waits.
  static void hand_on(Shared& shared) noexcept {
    std::shared_ptr<Notice> next;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.waiting.empty()) {
        shared.held = false;
        return;
      }
      auto entry = std::move(shared.waiting.front());
      shared.waiting.pop_front();
      entry->granted = true;
      next = std::move(entry->notice);
    }
    next->finish({});
  }

  // A waiter that stopped waiting: out of the queue, or, when the permit reached it meanwhile,
  // the permit goes on.
  static void give_up(Shared& shared, const std::shared_ptr<Entry>& entry) noexcept {
    {
      std::lock_guard lock(shared.mutex);
      if (!entry->granted) {
        auto& waiting = shared.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), entry), waiting.end());
        return;
      }
    }
    hand_on(shared);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternquill::runtime
