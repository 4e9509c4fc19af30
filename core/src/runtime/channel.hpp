// A multi-producer, single-consumer channel with a bounded (or unbounded) buffer. Senders wait
// for room; the receiver learns when the last sender is gone, and senders learn when the
// receiver is gone. Built on the kit's one waiter, so pending waits are cancelled through the
// task's cancellation slot and abandoned when their context shuts down, as the Queue's are.
//
// Cancellation never loses an item: a receive that ends by cancellation took nothing, and a send
// that ends by cancellation queued nothing.
#pragma once

#include "runtime/notice.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lanternquill::runtime {

namespace asio = boost::asio;

/// The capacity of a channel whose sends never wait.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

/// What a `Sender::try_send` did.
enum class TrySend {
  sent,    // queued
  full,    // the buffer is full; the item was left with the caller
  closed,  // the receiver is gone; the item was left with the caller
};

namespace detail {

template <class T>
struct ChannelShared {
  explicit ChannelShared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<Notice> receiver_waiter;
  std::deque<std::shared_ptr<Notice>> sender_waiters;  // oldest first
  std::shared_ptr<Notice> room_waiter;                 // a sender's `first_ready` wait for room

  [[nodiscard]] bool has_room() const { return items.size() < capacity; }

  // Under the lock: the waiting sender to wake now that one item left the buffer.
  std::shared_ptr<Notice> next_sender() {
    if (sender_waiters.empty()) {
      return nullptr;
    }
    auto waiter = std::move(sender_waiters.front());
    sender_waiters.pop_front();
    return waiter;
  }
};

}  // namespace detail

template <class T>
class Receiver;

/// The sending end of a channel. Copies are further senders of the same channel; the receiver
/// sees the end of the channel once every sender is destroyed and the buffer is drained. A
/// default-made or moved-from sender belongs to no channel. Thread-safe: copies may be used on
/// any threads at once (one object is not shared between threads while it is being assigned).
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      *this = Sender(other);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Queues `item`, waiting while the buffer is full. True when queued; false (and the item
  /// dropped) when the receiver is gone, also while waiting. Cancelled while waiting, it throws
  /// operation_aborted and queues nothing.
  asio::awaitable<bool> send(T item) {
    for (;;) {
      if (shared_ == nullptr) {
        co_return false;
      }
      if (auto done = offer(item)) {
        co_return *done;
      }
      std::shared_ptr<Notice> mine;
      auto register_waiter = [shared = shared_, &mine](std::shared_ptr<Notice> waiter) {
        std::lock_guard lock(shared->mutex);
        if (shared->receiver_gone || shared->has_room()) {
          return true;
        }
        mine = waiter;
        shared->sender_waiters.push_back(std::move(waiter));
        return false;
      };
      try {
        co_await wait_for_notice(std::move(register_waiter));
      } catch (...) {
        withdraw(mine);
        throw;
      }
    }
  }

  /// Queues `item` without waiting. Moves from `item` only when it returns `sent`.
  [[nodiscard]] TrySend try_send(T&& item) {
    if (shared_ == nullptr) {
      return TrySend::closed;
    }
    std::shared_ptr<Notice> waiter;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) {
        return TrySend::closed;
      }
      if (!shared_->has_room()) {
        return TrySend::full;
      }
      shared_->items.push_back(std::move(item));
      waiter = std::move(shared_->receiver_waiter);
    }
    if (waiter) {
      waiter->finish({});
    }
    return TrySend::sent;
  }

  /// Ready for `first_ready`: the buffer has room, or the receiver is gone (a send would not
  /// wait).
  [[nodiscard]] bool ready() const {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone || shared_->has_room();
  }

  /// For `first_ready`: true when ready now, otherwise keeps `waiter` (in place of an earlier
  /// one) to be finished once an item leaves the buffer or the receiver goes. One task waits for
  /// room this way; it takes nothing.
  bool arm_ready(std::shared_ptr<Notice> waiter) {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_gone || shared_->has_room()) {
      return true;
    }
    shared_->room_waiter = std::move(waiter);
    return false;
  }

  /// True once the receiver is gone (or this sender belongs to no channel): nothing sent from
  /// now on is delivered.
  [[nodiscard]] bool closed() const {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}

  // One attempt without waiting: true queued, false closed, nothing when full.
  std::optional<bool> offer(T& item) {
    switch (try_send(std::move(item))) {
      case TrySend::sent:
        return true;
      case TrySend::closed:
        return false;
      case TrySend::full:
        break;
    }
    return std::nullopt;
  }

  // A send whose wait was cancelled: when a receiver had already chosen this waiter to fill the
  // room it made, that room is handed to the next waiting sender instead of being lost.
  void withdraw(const std::shared_ptr<Notice>& mine) {
    if (!mine) {
      return;
    }
    std::shared_ptr<Notice> next;
    {
      std::lock_guard lock(shared_->mutex);
      auto& waiters = shared_->sender_waiters;
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (*it == mine) {
          waiters.erase(it);
          return;
        }
      }
      if (shared_->has_room()) {
        next = shared_->next_sender();
      }
    }
    if (next) {
      next->finish({});
    }
  }

  void release() noexcept {
    if (!shared_) {
      return;
    }
    auto shared = std::move(shared_);
    std::shared_ptr<Notice> waiter;
    {
      std::lock_guard lock(shared->mutex);
      if (--shared->senders == 0) {
        waiter = std::move(shared->receiver_waiter);
      }
    }
    if (waiter) {
      waiter->finish({});
    }
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

/// The receiving end of a channel: one consumer. Destroying it drops the queued items and tells
/// every sender, waiting or not, that the channel is closed. Not thread-safe: one task receives
/// (senders on other threads are fine).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// The next item in the order it was queued (each sender's items in its order), waiting while
  /// the buffer is empty; absent once every sender is gone and the buffer is drained. Cancelled
  /// while waiting, it throws operation_aborted and every item stays queued.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) {
        co_return item;
      }
      if (finished()) {
        co_return std::nullopt;
      }
      auto register_waiter = [this](std::shared_ptr<Notice> waiter) { return arm_ready(std::move(waiter)); };
      co_await wait_for_notice(std::move(register_waiter));
    }
  }

  /// The next item if one is queued, without waiting.
  std::optional<T> try_receive() {
    if (shared_ == nullptr) {
      return std::nullopt;
    }
    std::optional<T> item;
    std::shared_ptr<Notice> sender;
    std::shared_ptr<Notice> room;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->items.empty()) {
        return std::nullopt;
      }
      item.emplace(std::move(shared_->items.front()));
      shared_->items.pop_front();
      sender = shared_->next_sender();
      room = std::move(shared_->room_waiter);
    }
    if (sender) {
      sender->finish({});
    }
    if (room) {
      room->finish({});
    }
    return item;
  }

  /// True once every sender is gone and nothing is left queued: `receive` gives absent at once.
  [[nodiscard]] bool finished() const {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->senders == 0 && shared_->items.empty();
  }

  /// Ready for `first_ready`: an item is queued, or the channel has finished.
  [[nodiscard]] bool ready() const {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    return !shared_->items.empty() || shared_->senders == 0;
  }

  /// For `first_ready`: true when ready now, otherwise keeps `waiter` to be finished when an
  /// item arrives or the last sender goes. Takes nothing.
  bool arm_ready(std::shared_ptr<Notice> waiter) {
    if (shared_ == nullptr) {
      return true;
    }
    std::lock_guard lock(shared_->mutex);
    if (!shared_->items.empty() || shared_->senders == 0) {
      return true;
    }
    shared_->receiver_waiter = std::move(waiter);
    return false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}

  void release() noexcept {
    if (!shared_) {
      return;
    }
    auto shared = std::move(shared_);
    std::deque<T> dropped;
    std::deque<std::shared_ptr<Notice>> senders;
    std::shared_ptr<Notice> stale;
    {
      std::lock_guard lock(shared->mutex);
      shared->receiver_gone = true;
      dropped.swap(shared->items);
      senders.swap(shared->sender_waiters);
      if (shared->room_waiter) {
        senders.push_back(std::move(shared->room_waiter));
      }
      stale = std::move(shared->receiver_waiter);
    }
    // Outside the lock: an item's destructor may use other channels, even this one.
    for (auto& waiter : senders) {
      waiter->finish({});
    }
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

/// A new channel holding at most `capacity` items (at least 1; `unbounded` for no limit), with
/// one sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::ChannelShared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace lanternquill::runtime
