// Test support for the Qt shell: one QApplication on the offscreen platform with the software
// renderer for the whole test program, every message Qt prints recorded, and a fixture that
// fails a test in which Qt warned.
#pragma once

#include "main/fakes.hpp"
#include "qt/shell.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lanternquill::testing {

/// Qt's warnings, critical and fatal messages since the last call.
std::vector<std::string> take_qt_warnings();

/// Runs the event loop until `done` holds or `limit` passed; whether it holds.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Runs the event loop for about `time`.
void spin_for(std::chrono::milliseconds time);

/// The item of `window` with that object name, or null.
QQuickItem* find_item(QQuickWindow* window, const QString& name);
/// Every item of `window` with that object name that is visible.
std::vector<QQuickItem*> find_visible(QQuickWindow* window, const QString& name);

/// Clicks the middle of `item`.
void click(QQuickItem* item);

/// The window drawn now, in its own pixels.
QImage grab(QQuickWindow* window);

/// Fails the test when Qt warned during it.
class QtTest : public ::testing::Test {
 protected:
  QtTest() { take_qt_warnings(); }
  void TearDown() override;
};

/// The state a test publishes, through the same coalescing watch as the engine's.
class PublishedState {
 public:
  PublishedState();
  ~PublishedState();
  /// Thread-safe.
  void publish(Snapshot snapshot);
  /// How often the follower took the latest state.
  [[nodiscard]] int takes() const;
  [[nodiscard]] app::FollowState follow();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

/// A shell on fakes: the engine's requests, the desktop, the engine's state that the test
/// publishes, a forced appearance.
class ShellTest : public QtTest {
 protected:
  ShellTest();
  ~ShellTest() override;

  /// Makes the shell (once) with the current settings.
  app::Shell& shell();
  /// The open main window, opening it when needed.
  QQuickWindow* window();
  /// Publishes `snapshot` and waits until the view shows it.
  void publish(const Snapshot& snapshot);

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  PublishedState published;
  app::ShellSetup setup;

 private:
  std::unique_ptr<app::Shell> shell_;
};

}  // namespace lanternquill::testing
