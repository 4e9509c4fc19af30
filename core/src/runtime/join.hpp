// Tasks with results: a joinable task handle, and a set of tasks that yields each child's result
// as the child ends.
//
// As with `spawn`, no task runs in parallel with itself, cancellation is terminal and takes
// effect at the task's next suspension point, nothing waits for a cancelled task to unwind, and
// a failure other than cancellation is reported on standard error.
#pragma once

#include "runtime/async.hpp"
#include "runtime/notice.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace lanternquill::runtime {

namespace detail {

/// The value a task of `T` gives: `T` itself, or `std::monostate` for a task without a value.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// Awaits `task` and hands its value to `keep`.
template <class T, class Keep>
asio::awaitable<void> run_keeping(asio::awaitable<T> task, Keep keep) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    keep(std::monostate{});
  } else {
    T value = co_await std::move(task);
    keep(std::move(value));
  }
}

template <class V>
struct JoinState {
  std::mutex mutex;
  bool done = false;
  std::optional<V> result;
  std::shared_ptr<Notice> waiter;
};

}  // namespace detail

template <class T>
class JoinHandle;

template <class T>
JoinHandle<T> spawn_joinable(const asio::any_io_executor& executor, asio::awaitable<T> task);
template <class T>
JoinHandle<T> spawn_joinable(TaskSet& set, const asio::any_io_executor& executor, asio::awaitable<T> task);

/// The handle of a task with a result: await its end, or cancel it. Destroying the handle
/// neither waits for nor cancels the task (put its `abort_handle` in an `AbortOnDrop` for that).
/// Copyable; one task awaits it (`wait` hands the value over once). `finished`, `abort` and
/// `abort_handle` are thread-safe.
template <class T>
class JoinHandle {
 public:
  /// What the task gives: `T`, or `std::monostate` for `JoinHandle<void>`.
  using Value = detail::ValueOf<T>;

  JoinHandle() = default;

  /// Waits for the task to end: its value when it returned, absent when it failed or was
  /// cancelled (or when the value was already taken, or the handle refers to no task).
  /// Cancelling the wait leaves the task and its value alone.
  asio::awaitable<std::optional<Value>> wait() {
    if (!state_) {
      co_return std::nullopt;
    }
    auto register_waiter = [this](std::shared_ptr<Notice> waiter) { return arm_ready(std::move(waiter)); };
    co_await wait_for_notice(std::move(register_waiter));
    std::lock_guard lock(state_->mutex);
    co_return std::exchange(state_->result, std::nullopt);
  }

  /// True once the task has ended and `wait` returns at once.
  [[nodiscard]] bool finished() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  void abort() const { handle_.abort(); }
  [[nodiscard]] AbortHandle abort_handle() const { return handle_; }

  /// Ready for `first_ready` once the task has ended.
  [[nodiscard]] bool ready() const { return finished(); }

  /// For `first_ready`: true when ended, otherwise keeps `waiter` to be finished at the end.
  bool arm_ready(std::shared_ptr<Notice> waiter) {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->done) {
      return true;
    }
    state_->waiter = std::move(waiter);
    return false;
  }

 private:
  friend JoinHandle spawn_joinable<T>(const asio::any_io_executor&, asio::awaitable<T>);
  friend JoinHandle spawn_joinable<T>(TaskSet&, const asio::any_io_executor&, asio::awaitable<T>);

  JoinHandle(std::shared_ptr<detail::JoinState<Value>> state, AbortHandle handle)
      : state_(std::move(state)), handle_(std::move(handle)) {}

  std::shared_ptr<detail::JoinState<Value>> state_;
  AbortHandle handle_;
};

namespace detail {

/// Starts `task` with `start` (the kit's `start_task`, or a set's `start`) as a joinable task:
/// its state, and its control (none when it was not started, and then it has ended already).
template <class T, class Start>
std::pair<std::shared_ptr<JoinState<ValueOf<T>>>, std::shared_ptr<TaskControl>> start_joinable(
    asio::awaitable<T> task, Start start) {
  using State = JoinState<ValueOf<T>>;
  auto state = std::make_shared<State>();
  auto keep = [state](ValueOf<T> value) {
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(value));
  };
  auto on_end = [state](const std::exception_ptr&) {
    std::shared_ptr<Notice> waiter;
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      waiter = std::move(state->waiter);
    }
    if (waiter) {
      waiter->finish({});
    }
  };
  auto control = start(run_keeping(std::move(task), std::move(keep)), std::move(on_end));
  if (!control) {
    std::lock_guard lock(state->mutex);
    state->done = true;
  }
  return {std::move(state), std::move(control)};
}

}  // namespace detail

/// Spawns `task` as `spawn` does and returns the handle to await it.
template <class T>
JoinHandle<T> spawn_joinable(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto [state, control] = detail::start_joinable(std::move(task), [&executor](auto run, auto on_end) {
    return detail::start_task(executor, std::move(run), std::move(on_end));
  });
  return JoinHandle<T>(std::move(state), AbortHandle(std::move(control)));
}

/// Spawns `task` as one of the tasks of `set` (which cancels it with the others and waits for
/// it) and returns the handle to await it. Once the set is closed, the task is dropped unstarted
/// and the handle has ended without a value.
template <class T>
JoinHandle<T> spawn_joinable(TaskSet& set, const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto [state, control] = detail::start_joinable(std::move(task), [&set, &executor](auto run, auto on_end) {
    return set.start(executor, std::move(run), std::move(on_end));
  });
  return JoinHandle<T>(std::move(state), AbortHandle(std::move(control)));
}

/// A set of tasks of one result type that yields each child's value as the child ends, in the
/// order they ended. Children that fail or are cancelled yield nothing. Destroying the set
/// cancels every child still running and drops the values not taken. Move-only. `spawn`,
/// `abort_all`, `size` and `empty` are thread-safe; one task takes the values.
template <class T>
class JoinSet {
 public:
  using Value = detail::ValueOf<T>;

  JoinSet() : inner_(std::make_shared<Inner>()) {}
  /// A set whose children are tasks of `tasks` as well (which cancels them with its others and
  /// waits for them); once `tasks` is closed, a child is dropped unstarted. `tasks` must outlive
  /// the set.
  explicit JoinSet(TaskSet& tasks) : inner_(std::make_shared<Inner>()), tasks_(&tasks) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      inner_ = std::move(other.inner_);
      tasks_ = other.tasks_;
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  /// Spawns `task` as a child on `executor`, as `spawn` does. The handle cancels that child
  /// only; dropping it does nothing.
  AbortHandle spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    std::weak_ptr<Inner> weak = inner_;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(inner_->mutex);
      id = inner_->next_id++;
    }
    auto keep = [weak](Value value) {
      if (auto inner = weak.lock()) {
        inner->ended(std::move(value));
      }
    };
    auto on_end = [weak, id](const std::exception_ptr&) {
      if (auto inner = weak.lock()) {
        inner->left(id);
      }
    };
    // Not under the lock: a child spawned from its executor's own thread may run at once, even
    // to its end.
    auto run = detail::run_keeping(std::move(task), std::move(keep));
    auto control = tasks_ ? tasks_->start(executor, std::move(run), std::move(on_end))
                          : detail::start_task(executor, std::move(run), std::move(on_end));
    if (!control) {
      return AbortHandle();  // the parent set is closed: nothing ran
    }
    {
      // A child that already ended has left (its end sets `finished` before it leaves).
      std::lock_guard lock(inner_->mutex);
      if (!detail::task_finished(*control)) {
        inner_->running.emplace(id, control);
      }
    }
    return AbortHandle(std::move(control));
  }

  /// The value of a child that ended, if one is waiting, without waiting.
  std::optional<Value> try_next() {
    if (!inner_) {
      return std::nullopt;
    }
    std::lock_guard lock(inner_->mutex);
    if (inner_->values.empty()) {
      return std::nullopt;
    }
    std::optional<Value> value(std::move(inner_->values.front()));
    inner_->values.pop_front();
    return value;
  }

  /// The value of the next child to end normally, waiting while children run; absent at once
  /// when the set is empty (no child running, no value waiting), and absent when the last
  /// children end without a value. Cancelling the wait takes nothing.
  asio::awaitable<std::optional<Value>> next() {
    for (;;) {
      if (auto value = try_next()) {
        co_return value;
      }
      if (empty()) {
        co_return std::nullopt;
      }
      auto register_waiter = [inner = inner_](std::shared_ptr<Notice> waiter) {
        std::lock_guard lock(inner->mutex);
        if (!inner->values.empty() || inner->running.empty()) {
          return true;
        }
        inner->waiter = std::move(waiter);
        return false;
      };
      co_await wait_for_notice(std::move(register_waiter));
    }
  }

  /// True when no child runs and no value waits.
  [[nodiscard]] bool empty() const {
    if (!inner_) {
      return true;
    }
    std::lock_guard lock(inner_->mutex);
    return inner_->running.empty() && inner_->values.empty();
  }

  /// The number of children still running.
  [[nodiscard]] std::size_t size() const {
    if (!inner_) {
      return 0;
    }
    std::lock_guard lock(inner_->mutex);
    return inner_->running.size();
  }

  /// Cancels every running child; the values already waiting stay, and the set stays usable.
  void abort_all() {
    if (!inner_) {
      return;
    }
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskControl>> running;
    std::shared_ptr<Notice> waiter;
    {
      std::lock_guard lock(inner_->mutex);
      running.swap(inner_->running);
      waiter = std::move(inner_->waiter);
    }
    for (auto& entry : running) {
      detail::abort_task(entry.second);
    }
    if (waiter) {
      waiter->finish({});
    }
  }

  /// Ready for `first_ready` while a value waits (an empty set is never ready).
  [[nodiscard]] bool ready() const {
    if (!inner_) {
      return false;
    }
    std::lock_guard lock(inner_->mutex);
    return !inner_->values.empty();
  }

  /// For `first_ready`: true when a value waits, otherwise keeps `waiter` to be finished when a
  /// child ends. Takes nothing.
  bool arm_ready(std::shared_ptr<Notice> waiter) {
    if (!inner_) {
      return false;
    }
    std::lock_guard lock(inner_->mutex);
    if (!inner_->values.empty()) {
      return true;
    }
    inner_->waiter = std::move(waiter);
    return false;
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskControl>> running;
    std::deque<Value> values;
    std::shared_ptr<Notice> waiter;
    std::uint64_t next_id = 0;

    void ended(Value value) {
      std::shared_ptr<Notice> woken;
      {
        std::lock_guard lock(mutex);
        values.push_back(std::move(value));
        woken = std::move(waiter);
      }
      if (woken) {
        woken->finish({});
      }
    }

    void left(std::uint64_t id) {
      std::shared_ptr<Notice> woken;
      {
        std::lock_guard lock(mutex);
        running.erase(id);
        woken = std::move(waiter);
      }
      if (woken) {
        woken->finish({});
      }
    }
  };

  std::shared_ptr<Inner> inner_;
  TaskSet* tasks_ = nullptr;
};

}  // namespace lanternquill::runtime
