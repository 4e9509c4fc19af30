// The view's engine actions against a started engine: requests run on the runtime, replies come
// back through the main thread.
#include "main/engine_requests.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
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
  /// The posted tasks not run yet.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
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
    context_.engine = engine_requests(*engine_);
    context_.main_thread = main_;
  }
  void TearDown() override { engine_.reset(); }

  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<RepairOnly> platform_ = std::make_shared<RepairOnly>();
  std::optional<Engine> engine_;
  std::shared_ptr<TestThread> main_ = std::make_shared<TestThread>();
  ViewContext context_;
  std::shared_ptr<MainViewState> view_ = std::make_shared<MainViewState>();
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

// A request whose task fails shows on the message line as failures do, and is told on standard
// error.
TEST_F(EngineActions, AFailedRequestShowsItsFailure) {
  context_.engine = engine_requests(*engine_, [](ControlRequest) -> boost::asio::awaitable<ControlResponse> {
    throw std::runtime_error("no memory left");
    co_return ControlResponse{};
  });
  view_->message = "earlier";
  ::testing::internal::CaptureStderr();
  perform_action(view_, {ViewAction::FixRouting{}}, context_);
  const bool replied = main_->run_next();
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replied);
  EXPECT_EQ(view_->message, "the request failed: no memory left");
  EXPECT_NE(told.find("lanternquill: the request failed: no memory left\n"), std::string::npos) << told;
}

// Whether an answer has begun and whether its frame is gone.
struct AnswerMarks {
  std::atomic<bool> begun{false};
  std::atomic<bool> gone{false};
};

boost::asio::awaitable<ControlResponse> answer_never(std::shared_ptr<AnswerMarks> marks) {
  struct Gone {
    std::shared_ptr<AnswerMarks> marks;
    ~Gone() { marks->gone = true; }
  } gone{marks};
  marks->begun = true;
  co_await runtime::sleep_for(std::chrono::hours(1));
  co_return ControlResponse{};
}

// The requests are the engine's own tasks: stopping it ends them. That is no failure to show,
// and neither is a request the stopped engine refuses.
TEST_F(EngineActions, StoppingTheEngineEndsItsRequestsWithoutAMessage) {
  auto marks = std::make_shared<AnswerMarks>();
  context_.engine = engine_requests(*engine_, [marks](ControlRequest) { return answer_never(marks); });
  view_->message = "earlier";
  perform_action(view_, {ViewAction::FixRouting{}}, context_);
  ASSERT_TRUE(testing::eventually([&] { return marks->begun.load(); }));
  engine_->stop();
  EXPECT_TRUE(marks->gone) << "the request had ended when stop returned";
  perform_action(view_, {ViewAction::Forget{"A"}}, context_);
  EXPECT_EQ(main_->pending(), 0U) << "nothing to show";
  EXPECT_EQ(view_->message, "earlier");
}

}  // namespace
}  // namespace lanternquill::app
