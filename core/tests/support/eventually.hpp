// Test support: waits for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace lanternquill::testing {

/// Polls `done` every millisecond for up to ten seconds and returns its last answer: long
/// enough for a loaded machine, so only a fault ever makes it wait that long.
template <class Done>
bool eventually(Done done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 10000 && !done(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace lanternquill::testing
