/*
 * Fails a hung benchmark phase from a background thread. phase sets a deadline and idle clears it,
 * each waking the thread through changed_. When a deadline passes unchanged, the thread reports
 * the phase, SIGKILLs every guarded process and ends the whole process. All state is shared under
 * mutex_.
 */
#include "watchdog.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>

namespace lanternquill::bench {

// thread_ is the last member, so every field run reads is constructed before the thread starts.
Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Watchdog::phase(std::string name, std::chrono::seconds limit) {
  {
    std::lock_guard lock(mutex_);
    phase_ = std::move(name);
    limit_ = limit;
    deadline_ = std::chrono::steady_clock::now() + limit;
  }
  changed_.notify_all();
}

void Watchdog::idle() {
  {
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::time_point::max();
  }
  changed_.notify_all();
}

void Watchdog::guard(pid_t pid) {
  std::lock_guard lock(mutex_);
  guarded_.insert(pid);
}

void Watchdog::release(pid_t pid) {
  std::lock_guard lock(mutex_);
  guarded_.erase(pid);
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    // A timeout can race with a phase() that moved the deadline; rechecking now against the
    // current deadline_ keeps that from killing the run, and the loop waits again.
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline_) {
      std::cerr << "lq-bench: " << phase_ << " did not finish within " << limit_.count() << " s" << std::endl;
      // _exit skips destructors, so the join in ~Watchdog is never reached on this path.
      for (const pid_t pid : guarded_) {
        ::kill(pid, SIGKILL);
      }
      ::_exit(1);
    }
  }
}

}  // namespace lanternquill::bench
