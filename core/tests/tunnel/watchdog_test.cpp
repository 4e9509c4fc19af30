// The attach watchdog, stopped just as its limit passes: it ends nothing, also when its timer
// had already completed and its handler waited for the strand.
#include "tunnel/detail/watchdog.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tunnel::detail::Watchdog;

// An I/O context run by two threads, so that one of them can complete a timer while the other
// holds the strand the timer's handler must run on.
class TwoThreads {
 public:
  TwoThreads() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~TwoThreads() { finish(); }

  asio::io_context& io() { return io_; }

  // Lets the context run out of work: every handler, queued ones included, has run.
  void finish() {
    work_.reset();
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

// The race: the limit passes just as the last step ends. The timer has completed and its handler
// waits for the strand while the steps are still running on it; then they stop the watchdog,
// which can no longer revoke that handler. It must find the watchdog stopped and end nothing.
TEST(Watchdog, AnExpiryQueuedBehindTheStopEndsNothing) {
  TwoThreads run;
  const auto strand = asio::make_strand(run.io());
  std::atomic<bool> fired{false};
  std::latch completed(1);
  asio::post(strand, [&] {
    Watchdog watchdog(strand, 0ms, [&] { fired = true; });
    // A timer due no earlier, outside the strand: once the other thread has run it, that thread
    // has taken the watchdog's timer out of the queue of timers as well.
    asio::steady_timer after(run.io(), std::chrono::steady_clock::now());
    after.async_wait([&](const boost::system::error_code&) { completed.count_down(); });
    completed.wait();
    watchdog.stop();
  });
  run.finish();
  EXPECT_FALSE(fired) << "a stopped watchdog closed the connection";
}

}  // namespace
}  // namespace lanternquill::tunnel
