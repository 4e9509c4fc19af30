// Ends the benchmark when a phase hangs: a stuck proxy or a lost tunnel must fail the run, never
// hold it forever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace lanternquill::bench {

class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Starts the named phase, which must end (the next `phase` or `idle`) within `limit`.
  void phase(std::string name, std::chrono::seconds limit);
  void idle();
  /// Processes killed when a phase overruns.
  void guard(pid_t pid);
  void release(pid_t pid);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string phase_;
  std::chrono::seconds limit_{0};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::set<pid_t> guarded_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lanternquill::bench
