// The asynchronous half of the runtime kit: the multi-threaded runtime, the blocking pool, tasks
// that are cancelled by dropping their handle, task sets, the unbounded queue with optional
// acknowledgements and the watch of one shared value.
//
// A task's steps never run in parallel: on a runtime's worker (one thread) it runs on the
// worker's executor itself, elsewhere on a strand of its own. Cancellation is terminal and takes
// effect at the task's next suspension point, which throws operation_aborted and unwinds the
// coroutine.
//
// g++ 12 destroys the temporaries of a full expression that holds a co_await twice. Inside
// coroutines, bind anything with a destructor (lambdas with captures, strings, buffers that own
// memory) to a named local before the co_await expression that uses it.
#pragma once

#include "os/error.hpp"
#include "runtime/notice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanternquill::runtime {

namespace asio = boost::asio;

/// The completion token of the kit: an awaitable whose I/O results come back as a tuple with
/// the error code first, instead of as an exception.
using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr Token use_tuple{};
using Timer = Token::as_default_on_t<asio::steady_timer>;

/// The multi-threaded runtime: worker threads, each running an I/O context of its own until the
/// runtime is destroyed. A task and the sockets it makes stay on one thread, so an I/O event is
/// handled where it arrives instead of waking another thread; tasks spawned on different
/// executors run in parallel.
class Runtime {
 public:
  /// `threads` 0 means one per hardware thread (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the next worker thread, round robin. Thread-safe.
  asio::any_io_executor executor();

  /// The executors of all worker threads, in order. Thread-safe.
  std::vector<asio::any_io_executor> executors();

  class Worker;

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

/// The executor of the next worker thread of the runtime that `executor` belongs to (so work can
/// be spread over the threads), or `executor` itself when it belongs to no runtime.
asio::any_io_executor spread(const asio::any_io_executor& executor);

/// The executors of every worker thread of the runtime that `executor` belongs to, or `executor`
/// alone when it belongs to no runtime.
std::vector<asio::any_io_executor> workers_of(const asio::any_io_executor& executor);

/// The process-wide pool for blocking work (32 threads). Never destroyed, so a job that is still
/// blocked when the process ends cannot hold up its exit: whoever starts a job that must not run
/// on past its owner (one that writes files, or runs a library that the process's exit tears
/// down) counts it in a `JobCount` and waits for it.
asio::thread_pool& blocking_pool();

/// Counts the blocking jobs of one owner that are still running, so that the owner can wait
/// until they have ended. A job counts from its start until it has returned and everything it
/// captured is destroyed. Thread-safe.
class JobCount {
 public:
  JobCount();
  JobCount(const JobCount&) = delete;
  JobCount& operator=(const JobCount&) = delete;

  struct Shared;

  /// One job's place in the count, given back when the hold is destroyed. Move-only.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class JobCount;
    explicit Hold(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  [[nodiscard]] Hold hold();
  /// The jobs running now (a snapshot).
  [[nodiscard]] std::size_t running() const;
  /// Blocks until no job runs; true then. On a runtime's worker thread it does not wait and tells
  /// whether none runs.
  bool wait_idle() const;

 private:
  std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class F>
using JobResult = std::invoke_result_t<F&>;

// In-place construction, so that a job may itself return a Result.
template <class F>
Result<JobResult<F>> run_caught(F& job) noexcept {
  using R = Result<JobResult<F>>;
  try {
    if constexpr (std::is_void_v<JobResult<F>>) {
      job();
      return {};
    } else {
      return R(boost::system::in_place_value, job());
    }
  } catch (const std::exception& e) {
    return R(boost::system::in_place_error, Error::text(std::string("the blocking job failed: ") + e.what()));
  } catch (...) {
    return R(boost::system::in_place_error, Error::text("the blocking job failed"));
  }
}

}  // namespace detail

/// Runs `job` on the blocking pool and resumes on the caller's executor with its result, or with
/// an error when the job threw. Cancelling the caller ends the wait at once (operation_aborted is
/// thrown); the job runs to its end and its late result is dropped.
template <class F>
asio::awaitable<Result<detail::JobResult<F>>> run_blocking(F job) {
  using R = Result<detail::JobResult<F>>;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, F fn) {
        auto waiter = std::make_shared<detail::Waiter<R>>(std::move(handler));
        waiter->arm();
        asio::post(blocking_pool(), [waiter, fn = std::move(fn)]() mutable { waiter->finish(detail::run_caught(fn)); });
      },
      asio::use_awaitable, std::move(job));
  co_return std::move(*result);
}

namespace detail {

// A job with its place in a count: the hold is declared first, so it is given back only after
// the job and what it captured are destroyed.
template <class F>
struct CountedJob {
  JobCount::Hold hold;
  F job;
  auto operator()() { return job(); }
};

}  // namespace detail

/// `run_blocking`, with the job counted in `jobs` until it has really ended (also when the
/// caller was cancelled and stopped waiting for it).
template <class F>
asio::awaitable<Result<detail::JobResult<F>>> run_blocking(JobCount& jobs, F job) {
  return run_blocking(detail::CountedJob<F>{jobs.hold(), std::move(job)});
}

namespace detail {

struct IgnoreCancellation {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const noexcept {
    return asio::cancellation_type::none;
  }
};

}  // namespace detail

/// `co_await ignore_cancellation();`: from here on the calling task ignores cancellation, also
/// when it was cancelled already; for the clean-up of a cancelled task that must wait until the
/// tasks it owns have ended. Awaited directly by that task: awaiting a coroutine of the task's own
/// is a point where its cancellation takes effect.
inline auto ignore_cancellation() { return asio::this_coro::reset_cancellation_state(detail::IgnoreCancellation{}); }

/// True when `failure` is the operation_aborted a cancelled task unwinds with.
bool is_cancellation(const std::exception_ptr& failure);
bool is_cancellation(const boost::system::system_error& failure);

/// Reports `failure` on standard error as one line, "lanternquill: {what}: {failure's text}":
/// what a spawned task that failed reports ("a task failed"), and a loop that goes on after a
/// failed pass.
void report(std::string_view what, const std::exception& failure);

/// Suspends the calling task for `duration` (cancellable).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

class AbortHandle;

/// The handle of one spawned task. Destroying (or `abort`ing) it cancels the task at its next
/// suspension point; nothing waits for the task to unwind. Thread-safe. A handle may outlive its
/// runtime: once the runtime shut down (and destroyed the task), dropping it does nothing.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  /// Cancels the task of `handle` when dropped (or reassigned, or aborted).
  explicit AbortOnDrop(const AbortHandle& handle);
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept;
  ~AbortOnDrop() { abort(); }

  void abort();
  /// True once the task has ended (by returning, failing or being cancelled).
  [[nodiscard]] bool finished() const noexcept;

  struct Control;

 private:
  friend AbortOnDrop spawn(const asio::any_io_executor&, asio::awaitable<void>);
  friend class TaskSet;
  explicit AbortOnDrop(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  std::shared_ptr<Control> control_;
};

namespace detail {

/// One spawned task as its handles, its completion and its context's shutdown share it: every
/// task handle of the kit (AbortOnDrop, TaskSet, the joinable tasks) is made of it.
using TaskControl = AbortOnDrop::Control;

/// True once the task has ended, or was destroyed unfinished with its context.
bool task_finished(const TaskControl& control) noexcept;

/// Requests terminal cancellation of the task (posted where it runs); nothing once it ended or
/// its context shut down, so a handle that outlives its runtime may still call it.
void abort_task(const std::shared_ptr<TaskControl>& control);

/// Spawns `task` on `executor` when that is a runtime's worker, else on a new strand of it. When
/// it ends, it counts as finished, a failure other than cancellation is reported on standard
/// error, and then `on_end` (when given) runs where the task ran, with its failure (null when it
/// returned normally). `keep` goes with the task's completion: it is released once the task
/// ended, or was destroyed with its context.
std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                        std::function<void(std::exception_ptr)> on_end = {},
                                        std::shared_ptr<void> keep = {});

}  // namespace detail

/// Cancels one task when asked. Copies refer to the same task; destroying a handle does not
/// cancel anything (an `AbortOnDrop` made of it does). A default-made handle refers to no task.
/// Thread-safe.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  /// Cancels the task at its next suspension point; a task that has ended is left alone.
  void abort() const {
    if (control_) {
      detail::abort_task(control_);
    }
  }

  /// True once the task has ended (by returning, failing or being cancelled), or when the handle
  /// refers to no task.
  [[nodiscard]] bool finished() const noexcept { return !control_ || detail::task_finished(*control_); }

 private:
  friend class AbortOnDrop;
  std::shared_ptr<detail::TaskControl> control_;
};

inline AbortOnDrop::AbortOnDrop(const AbortHandle& handle) : control_(handle.control_) {}

/// Spawns `task` on `executor` (on a new strand of it unless it is a runtime's worker). A failure
/// other than cancellation is reported on standard error; nothing ends the process.
AbortOnDrop spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

/// Spawns a task that lives until it ends by itself (failures are reported as for `spawn`).
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task);

/// A set of tasks that are cancelled together when the set is destroyed. A task leaves the set
/// when it ends (or is destroyed with its runtime). Thread-safe; may outlive its runtime.
class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
  /// Spawns `task` into the set and gives its own handle as well: dropping the handle cancels
  /// this task alone; the set still cancels it with the others and waits for it.
  [[nodiscard]] AbortOnDrop spawn_with_handle(const asio::any_io_executor& executor, asio::awaitable<void> task);
  /// Cancels every running task; the set stays usable.
  void abort_all();
  /// Cancels every running task and refuses new ones: a task spawned afterwards is dropped
  /// without running (its handle is empty).
  void close();
  /// Blocks until every task of the set has ended; true then. On a worker thread of a runtime
  /// it does not wait (the tasks might need that very thread) and tells whether the set is empty.
  bool wait_empty() const;
  /// Waits until every task of the set has ended (cancellable).
  asio::awaitable<void> until_empty() const;
  [[nodiscard]] std::size_t size() const;

  /// Starts `task` as `detail::start_task` does, as a task of the set: the building block of the
  /// kit's joinable tasks in a set. Nothing, and the task dropped unstarted, once the set is
  /// closed.
  std::shared_ptr<detail::TaskControl> start(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                             std::function<void(std::exception_ptr)> on_end = {});

  class Member;
  /// Enters a member that is no coroutine: an object that runs on `executor` by completion
  /// handlers of its own, and costs the set far less than a task. Nothing once the set is closed.
  [[nodiscard]] std::optional<Member> join(const asio::any_io_executor& executor);

  struct Inner;

 private:
  struct Leave;
  // Takes the entry `id` out of the set, unless the set is gone.
  static void leave(const std::weak_ptr<Inner>& set, std::uint64_t id);
  // Enters a task or member that is being started: its id, and the count of `abort_all` calls
  // it saw; nothing once the set is closed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> enter();
  // Gives the entry its control once it was made: cancelled at once when the set was aborted
  // meanwhile.
  void entered(std::uint64_t id, std::uint64_t aborts, const std::shared_ptr<detail::TaskControl>& control);

  std::shared_ptr<Inner> inner_;
};

/// A member of a `TaskSet` that is no coroutine. It counts in its set until the handle is
/// dropped; the set's cancellation (`abort_all`, `close`, its destruction) is emitted on `slot`,
/// on the member's executor. When the executor's context shuts down, the slot is cleared: the
/// member then ends with its pending handlers, which its context destroys.
class TaskSet::Member {
 public:
  Member(std::shared_ptr<detail::TaskControl> control, std::weak_ptr<Inner> set, std::uint64_t id)
      : control_(std::move(control)), set_(std::move(set)), id_(id) {}
  Member(Member&&) noexcept = default;  // the moved-from one leaves nothing
  Member& operator=(Member&&) = delete;
  ~Member();

  /// Not thread-safe: use it on the member's executor.
  [[nodiscard]] asio::cancellation_slot slot();

 private:
  std::shared_ptr<detail::TaskControl> control_;
  std::weak_ptr<Inner> set_;
  std::uint64_t id_;
};

/// A one-shot acknowledgement. The sending side completes the waiter when it is sent or dropped,
/// whichever comes first; the waiting side learns only that it happened.
class Ack {
 public:
  /// A connected pair: the sender to pass along, and the wait to await.
  static std::pair<Ack, class AckWait> make();

  Ack(Ack&&) noexcept = default;
  Ack& operator=(Ack&& other) noexcept;
  ~Ack() { send(); }
  /// Completes the waiter (at most once).
  void send();

  struct Shared;

 private:
  explicit Ack(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

struct Ack::Shared {
  std::mutex mutex;
  bool done = false;
  std::shared_ptr<Notice> waiter;
};

/// The waiting side of an `Ack`.
class AckWait {
 public:
  /// Returns once the acknowledgement was sent or its sender dropped.
  asio::awaitable<void> wait();

 private:
  friend class Ack;
  explicit AckWait(std::shared_ptr<Ack::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Ack::Shared> shared_;
};

/// An unbounded multi-producer, single-consumer queue. Pushing never waits.
template <class T>
class Queue {
 public:
  /// Adds an item; it is dropped when the queue is closed. Thread-safe.
  void push(T item) {
    std::shared_ptr<Notice> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      items_.push_back(std::move(item));
      waiter = std::move(waiter_);
    }
    if (waiter) {
      waiter->finish({});
    }
  }

  /// The next item, in push order; absent once the queue is closed and empty.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) {
          co_return std::nullopt;
        }
      }
      co_await wait_for_notice([this](std::shared_ptr<Notice> waiter) {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) {
          return true;
        }
        waiter_ = std::move(waiter);
        return false;
      });
    }
  }

  /// Drops the items still queued and refuses new ones; a waiting `pop` returns absent.
  void close() {
    std::shared_ptr<Notice> waiter;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      waiter = std::move(waiter_);
    }
    if (waiter) {
      waiter->finish({});
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Notice> waiter_;
};

/// One shared value, replaced as a whole, with a version that counts replacements. Readers take
/// the latest value; waiters and subscribers are told of changes, coalesced: however many
/// replacements happen before a subscriber looks, it is told once and sees the latest.
/// Copies of a Watch share one value. Thread-safe.
template <class T>
class Watch {
  struct Inner;

 public:
  using Value = std::shared_ptr<const T>;

  explicit Watch(T initial) : inner_(std::make_shared<Inner>(std::make_shared<const T>(std::move(initial)))) {}

  [[nodiscard]] Value get() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->value;
  }

  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->version;
  }

  void publish(T value) {
    std::vector<std::shared_ptr<Notice>> waiters;
    std::vector<std::shared_ptr<Notifier>> notices;
    {
      std::lock_guard lock(inner_->mutex);
      inner_->value = std::make_shared<const T>(std::move(value));
      ++inner_->version;
      waiters.swap(inner_->waiters);
      for (auto& [id, subscriber] : inner_->subscribers) {
        if (!subscriber.pending) {
          subscriber.pending = true;
          notices.push_back(subscriber.notifier);
        }
      }
    }
    for (auto& waiter : waiters) {
      waiter->finish({});
    }
    for (auto& notice : notices) {
      notice->call();
    }
  }

  /// Waits until the version is past `seen`; returns the latest value and its version.
  asio::awaitable<std::pair<Value, std::uint64_t>> changed(std::uint64_t seen) const {
    for (;;) {
      {
        std::lock_guard lock(inner_->mutex);
        if (inner_->version > seen) {
          co_return std::pair{inner_->value, inner_->version};
        }
      }
      auto register_waiter = [inner = inner_, seen](std::shared_ptr<Notice> waiter) {
        std::lock_guard lock(inner->mutex);
        if (inner->version > seen) {
          return true;
        }
        inner->waiters.push_back(std::move(waiter));
        return false;
      };
      co_await wait_for_notice(std::move(register_waiter));
    }
  }

 private:
  // One subscriber's callback. Calls and the unsubscription take its lock in turn, so that no
  // notice runs once `~Subscription` has returned.
  struct Notifier {
    explicit Notifier(std::function<void()> n) : notice(std::move(n)) {}
    void call() {
      std::lock_guard lock(mutex);
      if (notice) {
        notice();
      }
    }
    void cancel() {
      std::lock_guard lock(mutex);
      notice = nullptr;
    }
    std::mutex mutex;
    std::function<void()> notice;
  };

 public:
  /// A callback subscription. `notice` is called on the publishing thread after a change when
  /// no earlier notice is still untaken; the subscriber calls `take` (on any thread, usually its
  /// own) for the latest value, which re-arms the notice. Unsubscribes when destroyed: no notice
  /// runs after the destructor returned (so never destroy it inside its own notice).
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        unsubscribe();
        inner_ = std::move(other.inner_);
        notifier_ = std::move(other.notifier_);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { unsubscribe(); }

    /// The latest value; the next change is noticed again.
    Value take() {
      std::lock_guard lock(inner_->mutex);
      inner_->subscribers.at(id_).pending = false;
      return inner_->value;
    }

   private:
    friend class Watch;
    Subscription(std::shared_ptr<Inner> inner, std::shared_ptr<Notifier> notifier, std::uint64_t id)
        : inner_(std::move(inner)), notifier_(std::move(notifier)), id_(id) {}

    void unsubscribe() {
      if (inner_) {
        std::lock_guard lock(inner_->mutex);
        inner_->subscribers.erase(id_);
      }
      if (notifier_) {
        notifier_->cancel();  // waits for a notice under way on another thread
      }
    }

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<Notifier> notifier_;
    std::uint64_t id_ = 0;
  };

  /// When a new subscriber hears first: at the next change, or at once (the value so far counts
  /// as a change it has not taken yet).
  enum class FirstNotice { on_change, at_once };

  /// Subscribes `notice`; with `FirstNotice::at_once` it is called once from here, on the
  /// calling thread, before this returns.
  [[nodiscard]] Subscription subscribe(std::function<void()> notice, FirstNotice first = FirstNotice::on_change) const {
    auto notifier = std::make_shared<Notifier>(std::move(notice));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(inner_->mutex);
      id = inner_->next_id++;
      inner_->subscribers.emplace(id, Subscriber{notifier, first == FirstNotice::at_once});
    }
    if (first == FirstNotice::at_once) {
      notifier->call();
    }
    return Subscription(inner_, std::move(notifier), id);
  }

 private:
  struct Subscriber {
    std::shared_ptr<Notifier> notifier;
    bool pending = false;
  };
  struct Inner {
    explicit Inner(Value initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    Value value;
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<Notice>> waiters;
    std::unordered_map<std::uint64_t, Subscriber> subscribers;
    std::uint64_t next_id = 0;
  };

  std::shared_ptr<Inner> inner_;
};

}  // namespace lanternquill::runtime
