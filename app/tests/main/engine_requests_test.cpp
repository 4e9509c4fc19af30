// The view's engine actions against a started engine: requests run on the runtime, replies come
// back through the main thread.
#include "main/engine_requests.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lanternquill::app {
namespace {

using namespace std::chrono_literals;

// The main thread is the test's own: posts arrive from the runtime's threads.
class TestThread final : public MainThread {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  /// Runs the next posted task; false when none came in time.
  bool run_next() {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, 10s, [this] { return !tasks_.empty(); })) {
      return false;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// Sees nothing; repairs the routing as the test says.
class RepairOnly final : public engine::Platform {
 public:
  std::vector<Link> links() override { return {}; }
  std::optional<Routing> routing() override { return std::nullopt; }
  std::optional<std::string> phone_name(const std::string&) override { return std::nullopt; }
  Result<std::string> fix_routing() override {
    std::lock_guard lock(mutex_);
    return repair;
  }
  void set(Result<std::string> next) {
    std::lock_guard lock(mutex_);
    repair = std::move(next);
  }

 private:
  std::mutex mutex_;
  Result<std::string> repair = std::string("Nothing to fix.");
};

class EngineActions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Engine::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    engine_.emplace(*opened);
    engine::Seams seams;
    seams.platform = platform_;
    auto started = engine_->start(rt_.executor(), seams, {.monitor_period = std::chrono::hours(1),
                                                          .request_time_limit = std::chrono::seconds(10)});
    ASSERT_TRUE(started) << started.error().message();
    context_.engine = engine_requests(*engine_, rt_.executor());
    context_.main_thread = main_;
  }
  void TearDown() override { engine_.reset(); }

  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<RepairOnly> platform_ = std::make_shared<RepairOnly>();
  std::optional<Engine> engine_;
  std::shared_ptr<TestThread> main_ = std::make_shared<TestThread>();
  ViewContext context_;
  std::shared_ptr<MainView> view_ = std::make_shared<MainView>();
};

TEST_F(EngineActions, RepliesBecomeTheMessage) {
  perform_action(view_, {ViewAction::FixRouting{}}, context_);
  ASSERT_TRUE(main_->run_next());
  EXPECT_EQ(view_->message, "Nothing to fix.");

  perform_action(view_, {ViewAction::Forget{"never-seen"}}, context_);
  ASSERT_TRUE(main_->run_next());
  EXPECT_EQ(view_->message, "no phone never-seen");

  platform_->set(Error::text("networksetup failed: exit 4"));
  perform_action(view_, {ViewAction::FixRouting{}}, context_);
  ASSERT_TRUE(main_->run_next());
  EXPECT_EQ(view_->message, "networksetup failed: exit 4");
}

TEST_F(EngineActions, TheTunnelSwitchReachesTheEngine) {
  perform_action(view_, {ViewAction::SetTunnel{true}}, context_);
  for (int i = 0; i < 1000 && !state::tunnel_on(engine_->state().events); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state::tunnel_on(engine_->state().events));
}

}  // namespace
}  // namespace lanternquill::app
