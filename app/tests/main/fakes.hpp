// Test support: the toolkit's and the system's ports as fakes that the test drives by hand.
#pragma once

#include "main/actions.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::testing {

/// Tasks that wait until the test runs them, in order.
class TaskQueue {
 public:
  /// Runs every task queued so far, and those they queue.
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

class FakeMainThread final : public app::MainThread, public TaskQueue {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
};

class FakeBackground final : public app::BackgroundExecutor, public TaskQueue {
 public:
  void run(std::function<void()> job) override { tasks.push_back(std::move(job)); }
};

class FakeTimer final : public app::MainThreadTimer {
 public:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    pending.push_back({delay, std::move(task)});
  }
  void fire(std::size_t index) { pending.at(index).task(); }
  std::vector<Pending> pending;
};

class FakeClipboard final : public app::Clipboard {
 public:
  void write_text(const std::string& text) override { written.push_back(text); }
  std::vector<std::string> written;
};

/// Records each request; the test completes them in any order.
class FakeEngine final : public app::EngineRequests {
 public:
  struct Call {
    ControlRequest request;
    app::RequestDone done;
  };
  void handle_request(ControlRequest request, app::RequestDone done) override {
    calls.push_back({std::move(request), std::move(done)});
  }
  std::vector<Call> calls;
};

/// The command installation and the login item as the test sets them.
class FakeDesktop final : public app::DesktopIntegration {
 public:
  Result<std::string> install_command() override {
    ++installs;
    return install_result;
  }
  bool command_installed() override { return installed; }
  bool login_item_enabled() override { return login_enabled; }
  Result<void> set_open_at_login(bool on) override {
    asked.push_back(on);
    return login_result;
  }

  Result<std::string> install_result = std::string("Installed.");
  Result<void> login_result;
  bool installed = false;
  bool login_enabled = false;
  int installs = 0;
  std::vector<bool> asked;
};

}  // namespace lanternquill::testing
