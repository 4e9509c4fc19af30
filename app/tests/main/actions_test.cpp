/*
 * Tests perform_action and copy_value against fakes the test drives by hand. Each view action
 * becomes one of three things: an engine request whose reply is posted back to the main thread, a
 * desktop job run on the background executor, or an immediate login-item change. The fixture
 * shares one MainViewState whose redraw hook counts calls, so each test checks both the view's
 * fields and how many redraws happened. Nothing queued runs until the test drains a fake queue or
 * fires a timer. That lets a test pick the reply order, drop the view first, or look at the state
 * before the main thread runs.
 */
#include "main/actions.hpp"
#include "main/fakes.hpp"

#include <gtest/gtest.h>

namespace lanternquill::app {
namespace {

using namespace std::chrono_literals;

// Sets only message and error and leaves status empty, so the table cases below isolate how those
// two fields reach the view.
ControlResponse reply_with(std::optional<std::string> message, std::optional<std::string> error) {
  ControlResponse response;
  response.message = std::move(message);
  response.error = std::move(error);
  return response;
}

class Actions : public ::testing::Test {
 protected:
  // Every port in the context is one of the fixture's own fakes, so tests can inspect what an
  // action handed them; a test that resets context_.engine afterwards sees every action refused.
  Actions() {
    // Captures this to count redraws. The view is owned by the fixture, so the hook never outlives
    // the counter it bumps.
    view_->redraw = [this] { ++redraws_; };
    context_.engine = engine_;
    context_.main_thread = main_;
    context_.background = background_;
    context_.timer = timer_;
    context_.clipboard = clipboard_;
    context_.desktop = desktop_;
  }

  void act(ViewAction action) { perform_action(view_, std::move(action), context_); }

  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  std::shared_ptr<testing::FakeMainThread> main_ = std::make_shared<testing::FakeMainThread>();
  std::shared_ptr<testing::FakeBackground> background_ = std::make_shared<testing::FakeBackground>();
  std::shared_ptr<testing::FakeTimer> timer_ = std::make_shared<testing::FakeTimer>();
  std::shared_ptr<testing::FakeClipboard> clipboard_ = std::make_shared<testing::FakeClipboard>();
  std::shared_ptr<testing::FakeDesktop> desktop_ = std::make_shared<testing::FakeDesktop>();
  ViewContext context_;
  // Held through a shared_ptr so a test can drop the only strong reference. The expired check in
  // AReplyForAViewThatIsGoneChangesNothing then shows that a queued reply does not keep the view
  // alive.
  std::shared_ptr<MainViewState> view_ = std::make_shared<MainViewState>();
  int redraws_ = 0;
};

// Each action yields exactly one request, in the order acted. The view is left alone until a reply
// is posted and run, so no main-thread task and no redraw appear yet.
TEST_F(Actions, EngineActionsBecomeTheirControlRequests) {
  act({ViewAction::SetTunnel{true}});
  act({ViewAction::SetTunnel{false}});
  act({ViewAction::Forget{"00008101-A"}});
  act({ViewAction::FixRouting{}});
  ASSERT_EQ(engine_->calls.size(), 4U);
  EXPECT_EQ(engine_->calls[0].request, (ControlRequest{ControlRequest::Tunnel{true}}));
  EXPECT_EQ(engine_->calls[1].request, (ControlRequest{ControlRequest::Tunnel{false}}));
  EXPECT_EQ(engine_->calls[2].request, (ControlRequest{ControlRequest::Forget{"00008101-A"}}));
  EXPECT_EQ(engine_->calls[3].request, (ControlRequest{ControlRequest::FixRouting{}}));
  EXPECT_TRUE(main_->tasks.empty());
  EXPECT_EQ(redraws_, 0) << "the view is not changed when the request starts";
}

// Traced per case: with both an error and a message, the error "no phone x" is shown. An empty
// message still replaces "earlier" and redraws once. A status-only reply or a failed task
// (nullopt) leaves "earlier" and causes no redraw.
TEST_F(Actions, TheRepliesErrorWinsThenItsMessageElseTheMessageStays) {
  struct Case {
    const char* name;
    std::optional<ControlResponse> reply;
    std::optional<std::string> message;
    int redraws;
  };
  // A reply that carries a status but neither message nor error.
  ControlResponse status_only;
  status_only.status = Snapshot{};
  const Case cases[] = {
      {"error and message", reply_with("repaired", "no phone x"), "no phone x", 1},
      {"error", reply_with(std::nullopt, "unplug A or turn off its Personal Hotspot first, then forget it"),
       "unplug A or turn off its Personal Hotspot first, then forget it", 1},
      {"message", reply_with("Nothing to fix.", std::nullopt), "Nothing to fix.", 1},
      {"an empty message still counts", reply_with("", std::nullopt), "", 1},
      {"status only", status_only, "earlier", 0},
      {"the task failed", std::nullopt, "earlier", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->message = "earlier";
    redraws_ = 0;
    engine_->calls.clear();
    act({ViewAction::FixRouting{}});
    ASSERT_EQ(engine_->calls.size(), 1U);
    // Completes the request as the engine would. The view change is only queued on the main
    // thread, which is why the message is still "earlier" before run_all.
    engine_->calls[0].done(c.reply);
    EXPECT_EQ(view_->message, "earlier") << "applied on the main thread only";
    main_->run_all();
    EXPECT_EQ(view_->message, c.message);
    EXPECT_EQ(redraws_, c.redraws);
  }
}

// Replies apply in arrival order, not request order. Call 1 answers "second" first, then call 0
// answers "first", so "first" is what remains after both run.
TEST_F(Actions, TheLastReplyToArriveIsShown) {
  act({ViewAction::FixRouting{}});
  act({ViewAction::FixRouting{}});
  ASSERT_EQ(engine_->calls.size(), 2U);
  engine_->calls[1].done(reply_with("second", std::nullopt));
  engine_->calls[0].done(reply_with("first", std::nullopt));
  main_->run_all();
  EXPECT_EQ(view_->message, "first");
}

TEST_F(Actions, AReplyForAViewThatIsGoneChangesNothing) {
  act({ViewAction::Forget{"a"}});
  ASSERT_EQ(engine_->calls.size(), 1U);
  std::weak_ptr<MainViewState> watched = view_;
  view_.reset();
  engine_->calls[0].done(reply_with(std::nullopt, "no phone a"));
  main_->run_all();
  EXPECT_TRUE(watched.expired());
}

// Without an engine even the desktop actions (InstallCli, SetOpenAtLogin) are dropped: no
// background job, no login request, no post and no redraw.
TEST_F(Actions, WithoutAnEngineEveryActionIsDropped) {
  context_.engine.reset();
  for (ViewAction action : {ViewAction{ViewAction::SetTunnel{true}}, ViewAction{ViewAction::Forget{"a"}},
                            ViewAction{ViewAction::FixRouting{}}, ViewAction{ViewAction::InstallCli{}},
                            ViewAction{ViewAction::SetOpenAtLogin{true}}}) {
    act(action);
  }
  EXPECT_TRUE(background_->tasks.empty());
  EXPECT_TRUE(desktop_->asked.empty());
  EXPECT_TRUE(main_->tasks.empty());
  EXPECT_EQ(redraws_, 0);
}

// The install job is queued on the background executor and then posts its result to the main
// thread. Either the success text or the error text becomes the message as is. Both flags are then
// re-read from the desktop, with one redraw in all.
TEST_F(Actions, InstallingShowsTheJobsTextEitherWayThenReadsBothFlags) {
  struct Case {
    Result<std::string> result;
    std::string message;
  };
  const Case cases[] = {
      {std::string("Installed. Open a new terminal and run `lanternquill --help`."),
       "Installed. Open a new terminal and run `lanternquill --help`."},
      {Error::text("Could not install the command: User canceled. (-128)"),
       "Could not install the command: User canceled. (-128)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    view_->message = "earlier";
    view_->cli_installed = false;
    view_->open_at_login = false;
    // The desktop reports both flags true while the view starts with both false, so true flags
    // afterwards can only come from re-reading the desktop.
    desktop_->install_result = c.result;
    desktop_->installed = true;
    desktop_->login_enabled = true;
    desktop_->installs = 0;
    redraws_ = 0;
    act({ViewAction::InstallCli{}});
    EXPECT_EQ(desktop_->installs, 0) << "the job runs on the background executor";
    ASSERT_EQ(background_->tasks.size(), 1U);
    background_->run_all();
    EXPECT_EQ(view_->message, "earlier") << "the result comes back through the main thread";
    EXPECT_EQ(desktop_->installs, 1);
    main_->run_all();
    EXPECT_EQ(view_->message, c.message);
    EXPECT_TRUE(view_->cli_installed);
    EXPECT_TRUE(view_->open_at_login);
    EXPECT_EQ(redraws_, 1);
  }
}

// The login switch acts synchronously with nothing posted. Success clears the message. Failure
// shows the error after the prefix "Could not change Open at login: ". Either way open_at_login is
// read back from the desktop, which still says true after asking for false.
TEST_F(Actions, LoginSwitchClearsTheMessageOrShowsTheFailureAndTheStateReadBack) {
  view_->message = "earlier";
  desktop_->login_enabled = true;
  act({ViewAction::SetOpenAtLogin{true}});
  EXPECT_EQ(desktop_->asked, std::vector<bool>{true});
  EXPECT_EQ(view_->message, std::nullopt) << "changed at once, on the main thread";
  EXPECT_TRUE(view_->open_at_login);
  EXPECT_EQ(redraws_, 1);

  desktop_->login_result = Error::text("Permission denied (os error 13)");
  act({ViewAction::SetOpenAtLogin{false}});
  EXPECT_EQ(view_->message, "Could not change Open at login: Permission denied (os error 13)");
  EXPECT_TRUE(view_->open_at_login) << "the switch shows the system's state, not the one asked for";
  EXPECT_EQ(redraws_, 2);
  EXPECT_TRUE(main_->tasks.empty());
}

// A copy writes the clipboard, marks the value, redraws, and schedules a 1500 ms clear. A timer
// clears only if the mark still equals its own value. Timer 0 belongs to the http value and finds
// the socks5h one, so it neither clears nor redraws, and redraws stay at 2 (one per copy). Timer 1
// matches, clears the mark and redraws, making 3.
TEST_F(Actions, CopiedMarkClearsAfterItsTimeUnlessAnotherValueWasCopied) {
  copy_value(view_, "http://127.0.0.1:7701", context_);
  EXPECT_EQ(clipboard_->written, std::vector<std::string>{"http://127.0.0.1:7701"});
  EXPECT_EQ(view_->copied, "http://127.0.0.1:7701");
  EXPECT_EQ(redraws_, 1);
  ASSERT_EQ(timer_->pending.size(), 1U);
  EXPECT_EQ(timer_->pending[0].delay, 1500ms);

  copy_value(view_, "socks5h://127.0.0.1:7701", context_);
  EXPECT_EQ(view_->copied, "socks5h://127.0.0.1:7701") << "the mark moves at once";
  timer_->fire(0);
  EXPECT_EQ(view_->copied, "socks5h://127.0.0.1:7701") << "the first timer does nothing";
  EXPECT_EQ(redraws_, 2);
  timer_->fire(1);
  EXPECT_EQ(view_->copied, std::nullopt);
  EXPECT_EQ(redraws_, 3);
}

// Both timers hold "x", so the first one already matches and clears the mark; the second then
// finds no mark and changes nothing.
TEST_F(Actions, CopyingTheSameValueTwiceLetsTheFirstTimerClearIt) {
  copy_value(view_, "x", context_);
  copy_value(view_, "x", context_);
  ASSERT_EQ(timer_->pending.size(), 2U);
  timer_->fire(0);
  EXPECT_EQ(view_->copied, std::nullopt);
  timer_->fire(1);
  EXPECT_EQ(view_->copied, std::nullopt);
  EXPECT_EQ(clipboard_->written.size(), 2U);
}

// The timer runs after the view is gone and neither touches it nor redraws; the count stays at the
// 1 from the copy.
TEST_F(Actions, ATimerForAViewThatIsGoneDoesNothing) {
  copy_value(view_, "x", context_);
  view_.reset();
  timer_->fire(0);
  EXPECT_EQ(redraws_, 1);
}

// set_snapshot stores the snapshot and redraws. refresh_flags reads both flags from the desktop
// without a redraw. content passes the snapshot, message, copied mark and flags to
// ui::main_view_content along with the host name given.
TEST(MainViewState, SnapshotRedrawsFlagsDoNot) {
  MainViewState view;
  int redraws = 0;
  view.redraw = [&redraws] { ++redraws; };
  Snapshot snapshot;
  snapshot.tunnelOn = true;
  view.set_snapshot(snapshot);
  EXPECT_EQ(view.snapshot, snapshot);
  EXPECT_EQ(redraws, 1);
  testing::FakeDesktop desktop;
  desktop.installed = true;
  view.refresh_flags(desktop);
  EXPECT_TRUE(view.cli_installed);
  EXPECT_FALSE(view.open_at_login);
  EXPECT_EQ(redraws, 1);
  view.copied = "x";
  view.message = "m";
  const auto content = view.content("relay.example.net");
  EXPECT_EQ(content, ui::main_view_content(snapshot, "m", "x", {.cli_installed = true, .open_at_login = false},
                                           "relay.example.net"));
}

}  // namespace
}  // namespace lanternquill::app
