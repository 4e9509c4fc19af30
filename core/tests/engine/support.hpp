// Test support for the engine: a temporary data folder, fake seams that record what the engine
// asks of them, and a started engine on a runtime of its own.
#pragma once

#include "engine/engine.hpp"
#include "os/os.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777U;
}

inline Event seen(std::string udid, std::string name) { return Event{Event::PhoneSeen{std::move(udid), std::move(name)}}; }
inline Event forgotten(std::string udid) { return Event{Event::PhoneForgotten{std::move(udid)}}; }
inline Event tunnel_set(bool on) { return Event{Event::TunnelSet{on}}; }
inline Event links_observed(std::vector<Link> links) { return Event{Event::LinksObserved{std::move(links)}}; }

inline Link ready_link(std::string udid, std::string interface = "en5") {
  return Link{std::move(udid), std::move(interface), "172.20.10.2", std::nullopt, std::nullopt};
}

/// A platform whose answers the test sets; counts the calls it gets. Thread-safe.
class FakePlatform final : public engine::Platform {
 public:
  std::vector<Link> links() override {
    std::lock_guard lock(mutex_);
    ++links_calls_;
    if (reads_fail_) {
      throw std::runtime_error("the platform does not answer");
    }
    return links_;
  }
  std::optional<Routing> routing() override {
    std::lock_guard lock(mutex_);
    ++routing_calls_;
    if (reads_fail_) {
      throw std::runtime_error("the platform does not answer");
    }
    return routing_;
  }
  std::optional<std::string> phone_name(const std::string& udid) override {
    std::unique_lock lock(mutex_);
    name_calls_.push_back(udid);
    asked_.notify_all();
    released_.wait(lock, [this] { return !names_held_; });
    auto found = names_.find(udid);
    return found == names_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  Result<std::string> fix_routing() override {
    std::function<Result<std::string>()> repair;
    {
      std::lock_guard lock(mutex_);
      repair = repair_;
    }
    return repair ? repair() : Result<std::string>(std::string("nothing to fix"));
  }

  void set_links(std::vector<Link> links) {
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
  }
  void set_routing(std::optional<Routing> routing) {
    std::lock_guard lock(mutex_);
    routing_ = std::move(routing);
  }
  void set_name(const std::string& udid, std::string name) {
    std::lock_guard lock(mutex_);
    names_[udid] = std::move(name);
  }
  /// From now on reading the links and the routing fails (the job throws), or no longer does.
  void fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    reads_fail_ = fail;
  }
  void set_repair(std::function<Result<std::string>()> repair) {
    std::lock_guard lock(mutex_);
    repair_ = std::move(repair);
  }
  /// Until `release_names`, every name asked blocks, as a phone that answers slowly.
  void hold_names() {
    std::lock_guard lock(mutex_);
    names_held_ = true;
  }
  void release_names() {
    std::lock_guard lock(mutex_);
    names_held_ = false;
    released_.notify_all();
  }
  /// Waits until the name of `udid` has been asked.
  bool wait_asked(const std::string& udid) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(name_calls_.begin(), name_calls_.end(), udid) != name_calls_.end();
    });
  }
  int links_calls() const {
    std::lock_guard lock(mutex_);
    return links_calls_;
  }
  int routing_calls() const {
    std::lock_guard lock(mutex_);
    return routing_calls_;
  }
  std::vector<std::string> name_calls() const {
    std::lock_guard lock(mutex_);
    return name_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Link> links_;
  std::optional<Routing> routing_ = Routing{};
  std::map<std::string, std::string> names_;
  std::function<Result<std::string>()> repair_;
  int links_calls_ = 0;
  int routing_calls_ = 0;
  std::vector<std::string> name_calls_;
  bool names_held_ = false;
  bool reads_fail_ = false;
  std::condition_variable asked_;
  std::condition_variable released_;
};

/// Records every route map the engine hands over.
class FakeTunnel final : public engine::TunnelRegistry {
 public:
  using Routes = std::optional<std::map<std::string, std::string>>;
  void update(Routes routes) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(routes));
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
  }
  std::vector<Routes> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Routes> updates_;
  int stops_ = 0;
};

/// A listener factory whose tasks park until aborted; records starts and ends.
class FakeListeners {
 public:
  struct Started {
    std::string udid;
    std::uint16_t port;
    bool operator==(const Started&) const = default;
  };

  /// Listener tasks of the engine's own, as the application starts them.
  engine::ListenerFactory factory() {
    return [this](const Engine& engine, std::string udid, std::uint16_t port) {
      {
        std::lock_guard lock(mutex_);
        started_.push_back({udid, port});
      }
      return engine.spawn(park(this, port));
    };
  }

  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  /// Waits until the listener of `port` has ended `count` times in all.
  bool wait_ended(std::uint16_t port, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_[port] >= count; });
  }
  int ended(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto found = ended_.find(port);
    return found == ended_.end() ? 0 : found->second;
  }

 private:
  static boost::asio::awaitable<void> park(FakeListeners* self, std::uint16_t port) {
    struct End {
      FakeListeners* self;
      std::uint16_t port;
      ~End() {
        std::lock_guard lock(self->mutex_);
        ++self->ended_[port];
        self->changed_.notify_all();
      }
    } end{self, port};
    co_await runtime::sleep_for(std::chrono::hours(1));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Started> started_;
  std::map<std::uint16_t, int> ended_;
};

/// An engine opened on a temporary folder and started with fake seams.
class RunningEngine : public ::testing::Test {
 protected:
  FakeListeners listeners_;  // outlives the runtime, whose shutdown ends the parked listeners
  runtime::Runtime rt_{4};
  TempDir dir_;  // short enough for a Unix socket path
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::optional<Engine> engine_;

  ~RunningEngine() override {
    platform_->release_names();  // a test that failed midway leaves no blocking job behind
    if (engine_) {
      engine_->stop();
    }
  }

  engine::Seams seams() {
    engine::Seams seams;
    seams.platform = platform_;
    seams.listen = listeners_.factory();
    seams.tunnel = [tunnel = tunnel_](const Engine&) { return tunnel; };
    return seams;
  }

  /// Opens and starts the engine. The monitor's first pass runs at once; later ones only after
  /// `period`.
  void start(std::chrono::steady_clock::duration period = std::chrono::hours(1),
             std::chrono::steady_clock::duration time_limit = std::chrono::seconds(10)) {
    start_with(seams(), period, time_limit);
  }

  /// `start` with other seams than the fakes.
  void start_with(engine::Seams seams, std::chrono::steady_clock::duration period = std::chrono::hours(1),
                  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(10)) {
    auto opened = Engine::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    engine_.emplace(*opened);
    auto started = engine_->start(rt_.executor(), std::move(seams), engine::Timing{period, time_limit});
    ASSERT_TRUE(started) << started.error().message();
  }

  /// Waits for the end of the monitor's first pass (the fake's routing makes it publish).
  void settle() {
    wait_for([](const State& s) { return s.routing.has_value(); });
  }

  void send_and_wait(Event event) {
    run_async(rt_, [](Engine e, Event ev) -> boost::asio::awaitable<void> {
      auto waiting = e.send_and_wait(std::move(ev));
      co_await std::move(waiting);
    }(*engine_, std::move(event)));
  }

  ControlResponse request(ControlRequest request) {
    return run_async(rt_, [](Engine e, ControlRequest r) -> boost::asio::awaitable<ControlResponse> {
      auto handling = e.handle_request(std::move(r));
      co_return co_await std::move(handling);
    }(*engine_, std::move(request)));
  }

  /// Waits until the published state satisfies `ready`, and returns it.
  State wait_for(const std::function<bool(const State&)>& ready) {
    std::mutex mutex;
    std::condition_variable changed;
    bool noticed = false;
    auto subscription = engine_->subscribe([&] {
      std::lock_guard lock(mutex);
      noticed = true;
      changed.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return noticed; })) {
          throw std::runtime_error("the state never got there");
        }
        noticed = false;
      }
      const auto state = subscription.take();
      if (ready(*state)) {
        return *state;
      }
    }
  }

  /// The recent-events list, as the control socket shows it.
  std::vector<std::string> recent() {
    return request(ControlRequest{ControlRequest::Events{}}).events.value_or(std::vector<std::string>{});
  }
};

/// Sends `bytes` on a fresh connection to the control socket of `dir`, optionally closes the
/// sending side, and returns everything the engine wrote back until it closed; nothing when no
/// connection could be made.
inline std::optional<std::string> converse(const fs::path& dir, std::string_view bytes, bool close_sending = true) {
  auto connection = os::connect_unix(os::unix_address((dir / "control.sock").native()).value(), std::chrono::seconds(30));
  if (!connection) {
    return std::nullopt;
  }
  (void)os::write_all(connection->get(), bytes);  // the engine may have closed already
  if (close_sending) {
    ::shutdown(connection->get(), SHUT_WR);
  }
  auto reply = os::read_all(connection->get());
  return reply ? std::move(*reply) : std::string();
}

}  // namespace lanternquill::testing
