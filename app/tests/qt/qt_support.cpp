/*
 * Runs every Qt test in one process-wide QApplication, made by a gtest global environment on the
 * offscreen platform. A message handler stores every Qt message above info in a mutex-guarded
 * list. QtTest empties that list when a test is constructed and turns anything left at TearDown
 * into failures. Helpers spin the event loop, find items by object name depth-first, click item
 * centres and grab rendered frames. PublishedState shares one watch and take counter between a
 * test and every feed its follow function makes. ShellTest fills the shell setup with fakes and
 * builds the shell only on first use, so a test can change setup beforehand.
 */
#include "qt_support.hpp"

#include "qt/detail/view_adapter.hpp"
#include "runtime/runtime.hpp"

#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>

// Qt's image cache keeps the images and textures it drew, in a cycle of its own, when the
// program ends; the unwinder stops inside Qt's libraries, so these name the libraries.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so.6\n"
         "leak:libQt6Quick.so.6\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}
// Keeps leak reports from listing which suppressions matched.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace lanternquill::testing {
namespace {

std::mutex warnings_mutex;
std::vector<std::string> warnings;

// Qt may call this from any thread that logs, hence the lock. Warning, critical and fatal messages
// are kept.
void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // The offscreen platform cannot raise a window; real ones can.
  if (type == QtDebugMsg || type == QtInfoMsg || message == "This plugin does not support raise()") {
    return;
  }
  std::lock_guard lock(warnings_mutex);
  warnings.push_back(message.toStdString());
}

// The application for the whole program; made before the first test, never destroyed before
// the end (Qt objects of the tests' statics may outlive the tests).
class QtEnvironment final : public ::testing::Environment {
 public:
  // The environment variables must be set before the QApplication is built, because it picks its
  // platform and backend then.
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    qInstallMessageHandler(record);
    // These are static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "lq_app_qt_tests";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
    // Otherwise a test that closes its last window would make the application quit.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};

// gtest owns the environment. Registering it during static initialisation puts its SetUp before
// every test.
[[maybe_unused]] const auto* environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Pre-order walk, so find_item returns the first match found top-down. It still descends into
// items that do not match or are hidden.
void collect(QQuickItem* item, const QString& name, bool visible_only, std::vector<QQuickItem*>& found) {
  if (item == nullptr) {
    return;
  }
  if (item->objectName() == name && (!visible_only || item->isVisible())) {
    found.push_back(item);
  }
  for (auto* child : item->childItems()) {
    collect(child, name, visible_only, found);
  }
}

}  // namespace

std::vector<std::string> take_qt_warnings() {
  std::lock_guard lock(warnings_mutex);
  // Returns the stored messages and leaves the list empty for the next test.
  return std::exchange(warnings, {});
}

// The condition is checked before any waiting, so a condition that already holds returns true at
// once. The limit is checked only after a false result.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) {
      return false;
    }
    // This processes events for up to 20 ms, then waits 5 ms, which also lets timers and deferred
    // work run.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) { QTest::qWait(static_cast<int>(time.count())); }

QQuickItem* find_item(QQuickWindow* window, const QString& name) {
  std::vector<QQuickItem*> found;
  collect(window->contentItem(), name, false, found);
  return found.empty() ? nullptr : found.front();
}

std::vector<QQuickItem*> find_visible(QQuickWindow* window, const QString& name) {
  std::vector<QQuickItem*> found;
  collect(window->contentItem(), name, true, found);
  return found;
}

void click(QQuickItem* item) {
  // The centre is mapped to scene coordinates, which are the window's coordinates for QTest.
  const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
}

QImage grab(QQuickWindow* window) {
  // This schedules a new frame, and the short spin gives the renderer time to draw it before the
  // grab.
  window->update();
  spin_for(std::chrono::milliseconds(50));
  return window->grabWindow();
}

void QtTest::TearDown() {
  const auto said = take_qt_warnings();
  for (const auto& warning : said) {
    ADD_FAILURE() << "Qt warned: " << warning;
  }
}

// Shared by PublishedState and every feed, so feeds keep working after the PublishedState is
// destroyed.
struct PublishedState::Inner {
  runtime::Watch<Snapshot> watch{Snapshot{}};
  std::atomic<int> takes{0};
};

namespace {

class Taking final : public app::StateFeed {
 public:
  Taking(runtime::Watch<Snapshot>::Subscription subscription, std::shared_ptr<PublishedState::Inner> inner)
      : subscription_(std::move(subscription)), inner_(std::move(inner)) {}
  Snapshot take() override {
    ++inner_->takes;
    return *subscription_.take();
  }

 private:
  runtime::Watch<Snapshot>::Subscription subscription_;
  std::shared_ptr<PublishedState::Inner> inner_;
};

}  // namespace

PublishedState::PublishedState() : inner_(std::make_shared<Inner>()) {}

PublishedState::~PublishedState() = default;

void PublishedState::publish(Snapshot snapshot) { inner_->watch.publish(std::move(snapshot)); }

int PublishedState::takes() const { return inner_->takes; }

app::FollowState PublishedState::follow() {
  // The lambda captures the shared Inner, so every subscription it makes outlives the
  // PublishedState itself.
  return [inner = inner_](std::function<void()> notice) -> std::unique_ptr<app::StateFeed> {
    auto subscription = inner->watch.subscribe(notice);
    // The immediate notice makes the follower take the initial state without waiting for a first
    // publish.
    notice();
    return std::make_unique<Taking>(std::move(subscription), inner);
  };
}

ShellTest::ShellTest() {
  // The setup points at the fixture's own fakes. A test may still change any field before its
  // first call to shell().
  setup.engine = engine;
  setup.desktop = desktop;
  setup.follow = published.follow();
  setup.relay_host = "relay.example.net";
  setup.appearance = ui::Appearance::light;
}

ShellTest::~ShellTest() {
  // The shell goes first, then the posted deferred deletions run, so the windows it closed are
  // freed before the fixture ends.
  shell_.reset();
  // Windows closed by the shell are deleted later.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

app::Shell& ShellTest::shell() {
  if (!shell_) {
    shell_ = std::make_unique<app::Shell>(setup);
  }
  return *shell_;
}

QQuickWindow* ShellTest::window() {
  // Shows the main window when none is open. A failed exposure wait records a failure but still
  // returns the window.
  if (shell().window() == nullptr) {
    shell().show_main_window();
  }
  auto* shown = shell().window();
  if (shown != nullptr) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(shown));
  }
  return shown;
}

void ShellTest::publish(const Snapshot& snapshot) {
  published.publish(snapshot);
  // Waits until the view holds the published snapshot, not just until it was published.
  EXPECT_TRUE(spin_until([&] { return shell().view().snapshot == snapshot; }));
}

}  // namespace lanternquill::testing
