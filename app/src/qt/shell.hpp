// The application's user interface on Qt: the tray with its menu, the main window showing the
// main view, and the view following the engine's state. It lives on the main thread for the
// application's lifetime; engine requests, installations and the engine's notices reach it as
// tasks posted to the main thread.
#pragma once

#include "main/actions.hpp"
#include "ui/palette.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QQuickWindow;

namespace lanternquill::app {

class MainViewAdapter;
class Tray;

/// The main window's title, size and minimum size.
inline constexpr std::string_view window_title = "LanternQuill";
struct WindowSize {
  int width = 0;
  int height = 0;
};
inline constexpr WindowSize window_size{.width = 480, .height = 520};
inline constexpr WindowSize window_minimum{.width = 460, .height = 440};

/// Shown before the reason when the main window cannot be opened.
inline constexpr std::string_view window_failed_prefix = "lanternquill: cannot open the window: ";

/// What the shell is built on.
struct ShellSetup {
  std::shared_ptr<EngineRequests> engine{};  // none: every action is dropped
  FollowState follow{};                       // empty: the view keeps its empty snapshot
  std::shared_ptr<DesktopIntegration> desktop{};  // none: the running program's own
  std::string relay_host{};                   // shown while a phone waits for its remote address
  std::optional<std::filesystem::path> tray_icon{};  // none: no tray
  std::optional<ui::Appearance> appearance{};        // none: the system's, followed as it changes
  std::string main_window_url{};                     // empty: the application's own main window
};

/// The tray, the main window and the engine watch. Needs a QApplication; main thread only.
class Shell {
 public:
  /// Makes the view, the tray with its menu, and starts following the engine; opens no window.
  explicit Shell(ShellSetup setup);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// Brings the main window forward, or opens a new one (with the flags read afresh) when
  /// there is none. A failure is printed on standard error; a later call tries again.
  void show_main_window();

  /// The re-open handler: shows the main window from any thread, through the main thread's
  /// event loop; does nothing once the shell is gone. Thread-safe.
  [[nodiscard]] std::function<void()> reopen_handler() const;

  /// What tests look at.
  [[nodiscard]] QQuickWindow* window() const;
  [[nodiscard]] MainViewAdapter& adapter() const;
  [[nodiscard]] MainViewState& view() const;
  [[nodiscard]] Tray* tray() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Whether a window system can be reached, from the environment: a platform chosen in
/// QT_QPA_PLATFORM, or a Wayland or X11 display. (Always on macOS.) `variable` reads one.
bool has_display(const std::function<const char*(const char*)>& variable);
bool has_display();

}  // namespace lanternquill::app
