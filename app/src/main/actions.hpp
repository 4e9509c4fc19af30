// The main view's state and the actions its controls raise.
//
// Everything here runs on the main thread. Work that may take a while runs elsewhere — engine
// requests on the runtime, the command installation on a background executor — and its result
// comes back as a main-thread update of the view, if the view still exists. The toolkit is
// reached through small ports (the main thread, a background executor, a timer, the clipboard)
// so the rules are the same with fakes in tests.
#pragma once

#include "main/install.hpp"
#include "state/model.hpp"
#include "ui/view_model.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lanternquill::app {

/// What a click in the main view asks for.
struct ViewAction {
  /// "tunnel-switch": the remote-access switch, with the opposite of what it showed.
  struct SetTunnel {
    bool on = false;
    bool operator==(const SetTunnel&) const = default;
  };
  /// "forget-{}": forget the phone with this udid.
  struct Forget {
    std::string udid;
    bool operator==(const Forget&) const = default;
  };
  /// "fix" on any banner: repair the routing.
  struct FixRouting {
    bool operator==(const FixRouting&) const = default;
  };
  /// "install-cli": link the command-line companion.
  struct InstallCli {
    bool operator==(const InstallCli&) const = default;
  };
  /// "login-switch": the login switch, with the opposite of what it showed.
  struct SetOpenAtLogin {
    bool on = false;
    bool operator==(const SetOpenAtLogin&) const = default;
  };

  std::variant<SetTunnel, Forget, FixRouting, InstallCli, SetOpenAtLogin> value;

  bool operator==(const ViewAction&) const = default;
};

/// The view's state: one record for the application's lifetime, serving every window that is
/// opened. Main thread only.
struct MainViewState {
  Snapshot snapshot;
  std::optional<std::string> message;  // the outcome of the last action that gave one
  std::optional<std::string> copied;   // the value most recently copied, for 1.5 seconds
  bool cli_installed = false;
  bool open_at_login = false;
  /// Asks whoever draws the view to draw it again; may be empty.
  std::function<void()> redraw;

  /// Replaces the snapshot and asks for a redraw.
  void set_snapshot(Snapshot next);
  /// Reads both flags from the system, without asking for a redraw.
  void refresh_flags(DesktopIntegration& desktop);
  void ask_redraw() const;

  /// What the view shows now.
  [[nodiscard]] ui::MainViewContent content(std::string_view relay_host) const;
};

/// How one engine request ended: its reply (a task that failed gives its failure as the error),
/// or nothing when the task was cancelled.
using RequestOutcome = std::optional<ControlResponse>;
using RequestDone = std::function<void(RequestOutcome)>;

/// The engine's control-request handling, run as tasks elsewhere.
class EngineRequests {
 public:
  virtual ~EngineRequests() = default;
  /// Starts handling `request` and returns at once. `done` is called once, later, on any thread.
  virtual void handle_request(ControlRequest request, RequestDone done) = 0;
};

/// Runs tasks on the main thread, in the order they were posted. `post` is thread-safe.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
};

/// Runs blocking jobs on background threads. `run` is called on the main thread.
class BackgroundExecutor {
 public:
  virtual ~BackgroundExecutor() = default;
  virtual void run(std::function<void()> job) = 0;
};

/// Calls a task on the main thread once `delay` has passed.
class MainThreadTimer {
 public:
  virtual ~MainThreadTimer() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

/// The system clipboard. Failures are not reported.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// Replaces the clipboard's contents with one plain-text item.
  virtual void write_text(const std::string& text) = 0;
};

/// The engine's published state as the user interface follows it.
class StateFeed {
 public:
  virtual ~StateFeed() = default;
  /// The status snapshot of the latest state; the next change is noticed again.
  virtual Snapshot take() = 0;
};

/// Starts following the engine's state. `notice` is called once at once, then after changes,
/// on any thread, but not again until `take` was called: however many states are published
/// meanwhile, the follower hears once and takes the latest. `notice` must only post. No notice
/// runs once the feed is destroyed.
using FollowState = std::function<std::unique_ptr<StateFeed>(std::function<void()> notice)>;

/// What the actions reach. Without an engine every action is dropped.
struct ViewContext {
  std::shared_ptr<EngineRequests> engine;
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<BackgroundExecutor> background;
  std::shared_ptr<MainThreadTimer> timer;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<DesktopIntegration> desktop;
};

/// How long a copied value shows the check mark.
inline constexpr std::chrono::milliseconds copied_mark_duration{1500};

/// Shown before the system's reason when the login item cannot be changed.
inline constexpr std::string_view login_failed_prefix = "Could not change Open at login: ";

/// Carries out `action` and returns at once: engine requests and the installation report back
/// later through `await_request` and a main-thread update; the login switch is changed at once.
void perform_action(const std::shared_ptr<MainViewState>& view, ViewAction action, const ViewContext& context);

/// The completion of one engine request: on the main thread, the reply's error, else its
/// message, becomes the view's message; a reply with neither, or none (a cancelled task),
/// changes nothing.
RequestDone await_request(std::weak_ptr<MainViewState> view, std::shared_ptr<MainThread> main_thread);

/// Puts `value` on the clipboard and marks it as copied; the mark clears after
/// `copied_mark_duration` unless another value was copied meanwhile.
void copy_value(const std::shared_ptr<MainViewState>& view, std::string value, const ViewContext& context);

}  // namespace lanternquill::app
