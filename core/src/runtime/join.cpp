/*
 * Starts each task on a strand of its own, with its cancellation slot bound to the control's
 * signal. `abort_task` cancels a task by emitting terminal cancellation on that same strand. The
 * completion handler marks the control finished, reports any failure, and only then calls
 * `on_end`.
 */
#include "runtime/join.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace lanternquill::runtime::detail {

void abort_task(const std::shared_ptr<TaskControl>& control) {
  // A task whose completion already ran gets no signal posted.
  if (!control->finished.load()) {
    // The signal is not thread-safe: emit it on the task's own strand.
    asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  }
}

std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                        std::function<void(std::exception_ptr)> on_end) {
  auto control = std::make_shared<TaskControl>(asio::make_strand(executor));
  asio::co_spawn(control->strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control, on_end = std::move(on_end)](std::exception_ptr failure) {
                                                // Stored before `on_end` runs, so code reached from
                                                // `on_end`, such as `JoinSet::spawn`, sees the task
                                                // as finished.
                                                control->finished.store(true);
                                                report_failure(failure);
                                                on_end(failure);
                                              }));
  return control;
}

}  // namespace lanternquill::runtime::detail
