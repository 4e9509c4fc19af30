// The load generator's threads: one I/O context per thread, so that a connection's operations
// complete on the thread that waited for them, without handing over between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace lanternquill::bench {

class Contexts {
 public:
  /// `threads` 0 means one per hardware thread.
  explicit Contexts(unsigned threads);
  ~Contexts();
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return contexts_.size(); }
  boost::asio::any_io_executor executor(std::size_t index) { return contexts_[index % contexts_.size()]->get_executor(); }
  /// The contexts in turn. Thread-safe.
  boost::asio::any_io_executor next() { return executor(next_++); }

  /// Runs the thread of context `index` on the CPUs of `cpus` only.
  void pin(std::size_t index, const cpu_set_t& cpus);

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace lanternquill::bench
