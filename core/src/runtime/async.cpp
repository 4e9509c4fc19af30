#include "runtime/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>

namespace lanternquill::runtime {

namespace {

// Set on the worker threads of a runtime, where a blocking wait for tasks could wait on itself.
thread_local bool on_worker_thread = false;

}  // namespace

// One worker thread with its I/O context. The context knows its runtime (a service of its own),
// so `spread` can find the runtime's other workers from any executor.
class Runtime::Worker {
 public:
  struct Member final : asio::execution_context::service {
    using key_type = Member;
    static inline asio::execution_context::id id;
    explicit Member(asio::execution_context& context) : service(context) {}
    void shutdown() override {}
    Runtime* runtime = nullptr;
  };

  explicit Worker(Runtime& runtime) : io_(1), work_(asio::make_work_guard(io_)) {
    asio::use_service<Member>(io_).runtime = &runtime;
    thread_ = std::thread([this] {
      on_worker_thread = true;
      io_.run();
    });
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  /// Destroys every pending handler and suspended task of this context. Destroyed tasks may
  /// still post to other workers' contexts, which keep such handlers until they are destroyed.
  void shut_down() { io_.shut_down(); }

 private:
  struct Context : asio::io_context {
    using io_context::io_context;
    void shut_down() { shutdown(); }
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) {
    threads = std::max(2U, std::thread::hardware_concurrency());
  }
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this));
  }
}

Runtime::~Runtime() {
  for (auto& worker : workers_) {
    worker->stop();
  }
  // Tasks on one worker may own work on another (a listener's connections): every context is
  // shut down before any is destroyed, so nothing is ever posted to a destroyed context.
  for (auto& worker : workers_) {
    worker->shut_down();
  }
  workers_.clear();
}

asio::any_io_executor Runtime::executor() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->executor();
}

std::vector<asio::any_io_executor> Runtime::executors() {
  std::vector<asio::any_io_executor> all;
  all.reserve(workers_.size());
  for (auto& worker : workers_) {
    all.push_back(worker->executor());
  }
  return all;
}

std::vector<asio::any_io_executor> workers_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Runtime::Worker::Member>(context)) {
    return {executor};
  }
  return asio::use_service<Runtime::Worker::Member>(context).runtime->executors();
}

asio::any_io_executor spread(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Runtime::Worker::Member>(context)) {
    return executor;
  }
  return asio::use_service<Runtime::Worker::Member>(context).runtime->executor();
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(32);  // deliberately never destroyed
  return *pool;
}

struct JobCount::Shared {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

JobCount::JobCount() : shared_(std::make_shared<Shared>()) {}

JobCount::Hold JobCount::hold() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->running;
  return Hold(shared_);
}

JobCount::Hold::~Hold() {
  if (!shared_) {
    return;  // moved from
  }
  std::lock_guard lock(shared_->mutex);
  if (--shared_->running == 0) {
    shared_->idle.notify_all();
  }
}

std::size_t JobCount::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

bool JobCount::wait_idle() const {
  std::unique_lock lock(shared_->mutex);
  if (on_worker_thread) {
    return shared_->running == 0;
  }
  shared_->idle.wait(lock, [this] { return shared_->running == 0; });
  return true;
}

bool is_cancellation(const boost::system::system_error& failure) {
  return failure.code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) {
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return is_cancellation(e);
  } catch (const asio::multiple_exceptions& e) {
    // Both sides of an awaitable `||` were cancelled together; the first one tells.
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  Timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait();
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);
  }
}

void report(std::string_view what, const std::exception& failure) {
  std::string line = "lanternquill: ";
  line += what;
  line += ": ";
  line += failure.what();
  line += '\n';
  std::cerr << line;
}

namespace {

// A spawned task's failure; nothing for a cancellation or no failure.
void report_task_failure(const std::exception_ptr& failure) {
  if (!failure || is_cancellation(failure)) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    report("a task failed", e);
  } catch (...) {
    std::cerr << "lanternquill: a task failed\n";
  }
}

}  // namespace

// A task's handle as the handles, the task's completion and its context's shutdown share it.
// The executor (the task's strand, or its worker's own) is dropped when the context shuts down
// (`abandon`): from then on cancelling posts nothing, so a handle that outlives its runtime
// touches nothing of it.
struct AbortOnDrop::Control final : detail::Abandonable, std::enable_shared_from_this<AbortOnDrop::Control> {
  explicit Control(asio::any_io_executor e) : executor(std::move(e)) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() { detail::leave_registry(registry, this); }

  /// Joins the registry of the executor's context; call once, right after the control is made.
  void arm() { registry = detail::join_registry(asio::query(*executor, asio::execution::context), shared_from_this()); }

  /// Emits terminal cancellation on the task's executor, unless the task ended or its context is gone.
  void cancel() {
    // Posted under the lock, so that a shutdown abandoning this control waits for the post.
    std::lock_guard lock(mutex);
    if (!executor || finished.load()) {
      return;
    }
    // The signal is not thread-safe: emit it where the task runs.
    asio::post(*executor, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }

  void abandon() noexcept override {
    std::lock_guard lock(mutex);
    finished.store(true);  // its coroutine is destroyed with the context
    // The task's cancellation handler holds the executor as well; nothing runs on the context
    // any more, so the signal may be touched here.
    signal.slot().clear();
    executor.reset();
  }

  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;  // none once the context shut down
  asio::cancellation_signal signal;               // touched only where the task runs
  std::atomic<bool> finished{false};
  std::shared_ptr<detail::WaiterRegistry::Shared> registry;
};

AbortOnDrop& AbortOnDrop::operator=(AbortOnDrop&& other) noexcept {
  if (this != &other) {
    abort();
    control_ = std::move(other.control_);
  }
  return *this;
}

void AbortOnDrop::abort() {
  if (!control_) {
    return;
  }
  auto control = std::move(control_);
  control->cancel();
}

bool AbortOnDrop::finished() const noexcept { return !control_ || control_->finished.load(); }

namespace detail {

bool task_finished(const TaskControl& control) noexcept { return control.finished.load(); }

void abort_task(const std::shared_ptr<TaskControl>& control) { control->cancel(); }

namespace {

// Where a task runs. A runtime's worker context is run by its one thread, which serialises
// everything on it already: a task there runs on the executor as given. Elsewhere (the blocking
// pool, a context run by several threads) it gets a strand of its own.
asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
  if (asio::has_service<Runtime::Worker::Member>(asio::query(executor, asio::execution::context))) {
    return executor;
  }
  return asio::make_strand(executor);
}

}  // namespace

std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                        std::function<void(std::exception_ptr)> on_end, std::shared_ptr<void> keep) {
  auto control = std::make_shared<TaskControl>(task_executor(executor));
  control->arm();
  auto on = *control->executor;
  asio::co_spawn(on, std::move(task),
                 asio::bind_cancellation_slot(
                     control->signal.slot(),
                     [control, on_end = std::move(on_end), keep = std::move(keep)](std::exception_ptr failure) {
                       static_cast<void>(keep);  // released with the handler
                       control->finished.store(true);
                       report_task_failure(failure);
                       if (on_end) {
                         on_end(failure);
                       }
                     }));
  return control;
}

}  // namespace detail

AbortOnDrop spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  return AbortOnDrop(detail::start_task(executor, std::move(task)));
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  detail::start_task(executor, std::move(task));
}

struct TaskSet::Inner {
  mutable std::mutex mutex;
  std::condition_variable emptied;
  // The tasks by id; one that is being started has no control yet.
  std::unordered_map<std::uint64_t, std::shared_ptr<AbortOnDrop::Control>> tasks;
  std::vector<std::shared_ptr<Notice>> until_empty;
  std::uint64_t next_id = 0;
  // Counts `abort_all`, so that a task started meanwhile is cancelled as well.
  std::uint64_t aborts = 0;
  bool closed = false;
};

void TaskSet::leave(const std::weak_ptr<Inner>& set, std::uint64_t id) {
  auto inner = set.lock();
  if (!inner) {
    return;
  }
  std::vector<std::shared_ptr<Notice>> waiters;
  {
    std::lock_guard lock(inner->mutex);
    inner->tasks.erase(id);
    if (inner->tasks.empty()) {
      inner->emptied.notify_all();
      waiters.swap(inner->until_empty);
    }
  }
  for (const auto& waiter : waiters) {
    waiter->finish({});
  }
}

// Takes a task out of its set when the task's completion handler goes.
struct TaskSet::Leave {
  std::weak_ptr<Inner> set;
  std::uint64_t id;
  Leave(std::weak_ptr<Inner> s, std::uint64_t i) : set(std::move(s)), id(i) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() { TaskSet::leave(set, id); }
};

TaskSet::TaskSet() : inner_(std::make_shared<Inner>()) {}

TaskSet::~TaskSet() { abort_all(); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> TaskSet::enter() {
  std::lock_guard lock(inner_->mutex);
  if (inner_->closed) {
    return std::nullopt;
  }
  const std::uint64_t id = inner_->next_id++;
  inner_->tasks.emplace(id, nullptr);  // counted from now on, so the set is not seen empty
  return std::pair{id, inner_->aborts};
}

void TaskSet::entered(std::uint64_t id, std::uint64_t aborts, const std::shared_ptr<detail::TaskControl>& control) {
  bool aborted = false;
  {
    std::lock_guard lock(inner_->mutex);
    // A task may have ended, and left, before it is entered here.
    if (const auto entry = inner_->tasks.find(id); entry != inner_->tasks.end()) {
      entry->second = control;
    }
    aborted = inner_->aborts != aborts;
  }
  if (aborted) {
    control->cancel();
  }
}

std::shared_ptr<AbortOnDrop::Control> TaskSet::start(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                                      std::function<void(std::exception_ptr)> on_end) {
  const auto entry = enter();
  if (!entry) {
    return nullptr;  // the task is dropped unstarted
  }
  auto leave = std::make_shared<Leave>(std::weak_ptr<Inner>(inner_), entry->first);
  // Not under the lock: a task spawned onto the current thread's context runs at once, up to its
  // first suspension, and may spawn into this set or end there.
  auto control = detail::start_task(executor, std::move(task), std::move(on_end), std::move(leave));
  entered(entry->first, entry->second, control);
  return control;
}

std::optional<TaskSet::Member> TaskSet::join(const asio::any_io_executor& executor) {
  const auto entry = enter();
  if (!entry) {
    return std::nullopt;
  }
  // Cancellation is emitted where the member runs, as given.
  auto control = std::make_shared<detail::TaskControl>(executor);
  control->arm();
  entered(entry->first, entry->second, control);
  return Member(std::move(control), inner_, entry->first);
}

TaskSet::Member::~Member() {
  if (control_) {
    control_->finished.store(true);  // nothing is emitted on it any more
  }
  TaskSet::leave(set_, id_);
}

asio::cancellation_slot TaskSet::Member::slot() { return control_->signal.slot(); }

void TaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  start(executor, std::move(task));
}

AbortOnDrop TaskSet::spawn_with_handle(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  return AbortOnDrop(start(executor, std::move(task)));
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<AbortOnDrop::Control>> tasks;
  {
    std::lock_guard lock(inner_->mutex);
    ++inner_->aborts;
    for (const auto& entry : inner_->tasks) {
      if (entry.second) {
        tasks.push_back(entry.second);
      }
    }
  }
  for (const auto& control : tasks) {
    control->cancel();
  }
}

void TaskSet::close() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->closed = true;
  }
  abort_all();
}

bool TaskSet::wait_empty() const {
  if (on_worker_thread) {
    return size() == 0;
  }
  std::unique_lock lock(inner_->mutex);
  inner_->emptied.wait(lock, [this] { return inner_->tasks.empty(); });
  return true;
}

asio::awaitable<void> TaskSet::until_empty() const {
  auto register_waiter = [inner = inner_](std::shared_ptr<Notice> waiter) {
    std::lock_guard lock(inner->mutex);
    if (inner->tasks.empty()) {
      return true;
    }
    inner->until_empty.push_back(std::move(waiter));
    return false;
  };
  co_await wait_for_notice(std::move(register_waiter));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->tasks.size();
}

std::pair<Ack, AckWait> Ack::make() {
  auto shared = std::make_shared<Shared>();
  return {Ack(shared), AckWait(shared)};
}

Ack& Ack::operator=(Ack&& other) noexcept {
  if (this != &other) {
    send();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void Ack::send() {
  if (!shared_) {
    return;
  }
  auto shared = std::move(shared_);
  std::shared_ptr<Notice> waiter;
  {
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    waiter = std::move(shared->waiter);
  }
  if (waiter) {
    waiter->finish({});
  }
}

asio::awaitable<void> AckWait::wait() {
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  auto register_waiter = [shared = shared_](std::shared_ptr<Notice> waiter) {
    std::lock_guard lock(shared->mutex);
    if (shared->done) {
      return true;
    }
    shared->waiter = std::move(waiter);
    return false;
  };
  co_await wait_for_notice(std::move(register_waiter));
}

}  // namespace lanternquill::runtime
