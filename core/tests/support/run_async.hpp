// Test support: runs one coroutine on a runtime and blocks the test thread until it ends.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace lanternquill::testing {

/// Runs `task` on a strand of `runtime` and returns its result (rethrowing its exception).
/// Fails the wait after `limit` so that a hung coroutine fails the test instead of the run.
template <class T>
T run_async(runtime::Runtime& runtime, boost::asio::awaitable<T> task,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                        [&promise](std::exception_ptr failure, auto... value) {
                          if (failure) {
                            promise.set_exception(failure);
                          } else {
                            promise.set_value(std::move(value)...);
                          }
                        });
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  return future.get();
}

}  // namespace lanternquill::testing
