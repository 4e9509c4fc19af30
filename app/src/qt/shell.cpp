/*
 * Builds the Qt interface around a shared MainViewState. Shell::Impl wires the view context's
 * ports, the adapter that QML binds to, the optional tray and the engine feed, and opens the main
 * window lazily from a cached QML component. Engine notices may arrive on any thread and are
 * re-posted to the main thread, where follow_engine pulls the latest snapshot into the tray menu
 * and the view; the view's redraw pushes fresh content into the adapter. A closed window is
 * deleted later and the next show builds a new one. Destruction closes the main thread first, so
 * no queued task reaches a half-destroyed Impl.
 */
#include "qt/shell.hpp"

#include "qt/detail/icon_provider.hpp"
#include "qt/detail/ports.hpp"
#include "qt/detail/renderer.hpp"
#include "qt/detail/tray.hpp"
#include "qt/detail/view_adapter.hpp"
#include "qt/text.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace lanternquill::app {
namespace {

// Used whenever ShellSetup::main_window_url is empty.
constexpr std::string_view own_main_window = "qrc:/LanternQuill/qml/MainWindow.qml";


// The top message with the text of each cause, each after ": ".
Error load_failure(std::string_view what, const QList<QQmlError>& causes) {
  // For what "x" and causes a and b the text is "x: a: b"; with no causes it is just "x".
  std::string text(what);
  for (const auto& cause : causes) {
    text += ": " + cause.toString().toStdString();
  }
  return Error::text(std::move(text));
}

// Calls `closed` when its window is closed, before the window hides.
class CloseWatch final : public QObject {
 public:
  // Parented to the window, so the watch is deleted along with it.
  CloseWatch(QWindow* window, std::function<void()> closed) : QObject(window), closed_(std::move(closed)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && closed_) {
      closed_();
    }
    // The close event is always passed on, so watching never stops the window from closing.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> closed_;
};

}  // namespace

struct Shell::Impl {
  // Members are built in declaration order, so main_thread, context and view exist before the body
  // runs; the intents only capture this and are called later.
  explicit Impl(ShellSetup given)
      : setup(std::move(given)), adapter({.act = [this](ViewAction action) { act(std::move(action)); },
                                          .copy = [this](std::string value) { copy(std::move(value)); }}) {
    if (!setup.desktop) {
      setup.desktop = local_integration();
    }
    context.engine = setup.engine;
    context.main_thread = main_thread;
    context.background = std::make_shared<QtBackground>();
    context.timer = std::make_shared<QtTimer>(main_thread);
    context.clipboard = std::make_shared<QtClipboard>();
    context.desktop = setup.desktop;
    choose_renderer();  // before any window
    adapter.force_appearance(setup.appearance);
    view->redraw = [this] { adapter.set_content(view->content(setup.relay_host)); };
    view->ask_redraw();
    qml.addImageProvider(to_qstring(icon_provider_name), new IconProvider);  // the engine owns it

    if (setup.tray_icon) {
      tray = Tray::create(*setup.tray_icon, [this](const TrayEvent& event) { handle_tray_event(event); });
    }
    if (setup.follow) {
      // The callback captures its own copy of the main thread, so it can post from any thread;
      // once the thread is closed, the posts are dropped.
      feed = setup.follow([main = main_thread, this] { main->post([this] { follow_engine(); }); });
    }
  }

  ~Impl() {
    main_thread->close();  // no posted task or timer runs from here on
    // The feed and then the window and tray go before the members they would use, while the QML
    // engine still exists.
    feed.reset();
    // QPointer is null if the window is already gone; deleting null does nothing.
    delete window.data();
    for (const auto& closed : retired) {
      delete closed.data();  // still waiting for its deferred deletion
    }
    tray.reset();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One pass of the engine watch: the latest state, as the tray's menu and the view's snapshot.
  void follow_engine() {
    // With no feed held there is nothing to take.
    if (!feed) {
      return;
    }
    auto snapshot = feed->take();
    if (tray) {
      tray->set_menu(ui::tray_menu(snapshot));
    }
    view->set_snapshot(std::move(snapshot));
  }

  void handle_tray_event(const TrayEvent& event) {
    // A click without an id or with id "open" shows the window, "quit" ends the event loop, and
    // any other id is ignored.
    switch (answer(event)) {
      case TrayAnswer::show_window:
        show_main_window();
        break;
      case TrayAnswer::quit:
        QCoreApplication::quit();
        break;
      case TrayAnswer::nothing:
        break;
    }
  }

  void act(ViewAction action) { perform_action(view, std::move(action), context); }
  void copy(std::string value) { copy_value(view, std::move(value), context); }

  void show_main_window() {
    if (window) {
      // Clearing only the minimized bit lets show restore the window while keeping its other
      // states.
      window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
      window->show();
      window->raise();
      window->requestActivate();
      return;
    }
    // Flags are read afresh only when a new window is built, not when an existing one is raised.
    view->refresh_flags(*setup.desktop);
    view->ask_redraw();  // the new window's first draw shows the flags
    auto opened = open_window();
    if (!opened) {
      std::cerr << std::string(window_failed_prefix) + opened.error().message() + "\n";
      return;
    }
    window = *opened;
    window->show();
    window->requestActivate();
  }

  Result<QQuickWindow*> open_window() {
    // The component is reused across windows and rebuilt only when none exists yet or the last
    // load failed, so a later show retries.
    if (!component || component->isError()) {
      const auto url = setup.main_window_url.empty() ? own_main_window : std::string_view(setup.main_window_url);
      component = std::make_unique<QQmlComponent>(&qml, QUrl(to_qstring(url)), QQmlComponent::PreferSynchronous);
    }
    if (component->isError()) {
      return load_failure("the main view cannot be loaded", component->errors());
    }
    // The adapter is handed to the QML root as its "view" property.
    QObject* made = component->createWithInitialProperties({{"view", QVariant::fromValue(&adapter)}});
    if (made == nullptr) {
      return load_failure("the main view cannot be made", component->errors());
    }
    auto* opened = qobject_cast<QQuickWindow*>(made);
    if (opened == nullptr) {
      // A root that is not a window is deleted here, since nothing else will own it.
      delete made;
      return Error::text("the main view is not a window");
    }
    // C++ ownership keeps the QML engine's garbage collector from deleting the window under the
    // QPointer.
    QQmlEngine::setObjectOwnership(opened, QQmlEngine::CppOwnership);
    opened->setTitle(to_qstring(window_title));
    opened->setMinimumSize({window_minimum.width, window_minimum.height});
    // Centred on the primary screen's available area: a 480 by 520 window on a 1920 by 1040 area
    // gets its top-left corner at (720, 260).
    QRect bounds(0, 0, window_size.width, window_size.height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      bounds.moveCenter(screen->availableGeometry().center());
    }
    opened->setGeometry(bounds);
    // A closed window is gone: the next show opens a new one on the same view.
    new CloseWatch(opened, [this, opened] {  // owned by the window
      // The check matters when a newer window has already replaced this one.
      if (window == opened) {
        window = nullptr;
      }
      // Entries whose deferred deletion already happened are pruned before this one is recorded.
      std::erase_if(retired, [](const auto& closed) { return closed.isNull(); });
      // Recorded so the destructor can delete it if the event loop never turns again.
      retired.emplace_back(opened);
      opened->deleteLater();
    });
    return opened;
  }

  ShellSetup setup;
  std::shared_ptr<QtMainThread> main_thread = std::make_shared<QtMainThread>();
  ViewContext context;
  std::shared_ptr<MainViewState> view = std::make_shared<MainViewState>();
  MainViewAdapter adapter;
  QQmlEngine qml;
  std::unique_ptr<QQmlComponent> component;
  QPointer<QQuickWindow> window;  // ours: deleted when closed, or with the shell
  std::vector<QPointer<QQuickWindow>> retired;  // closed, deleted at the next turn of the loop
  std::unique_ptr<Tray> tray;
  std::unique_ptr<StateFeed> feed;
};

Shell::Shell(ShellSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {}

Shell::~Shell() = default;

void Shell::show_main_window() { impl_->show_main_window(); }

std::function<void()> Shell::reopen_handler() const {
  // impl is only dereferenced on the main thread. A thread object that outlives the shell has been
  // closed by ~Impl, so its post drops the task.
  return [main = std::weak_ptr<QtMainThread>(impl_->main_thread), impl = impl_.get()] {
    if (const auto thread = main.lock()) {
      thread->post([impl] { impl->show_main_window(); });
    }
  };
}

QQuickWindow* Shell::window() const { return impl_->window.data(); }

MainViewAdapter& Shell::adapter() const { return impl_->adapter; }

MainViewState& Shell::view() const { return *impl_->view; }

Tray* Shell::tray() const { return impl_->tray.get(); }

bool has_display(const std::function<const char*(const char*)>& variable) {
#if defined(__APPLE__)
  (void)variable;
  return true;
#else
  // Checked in this order; a variable that is set but empty counts as absent.
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = variable(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
#endif
}

// The real environment, read through std::getenv.
bool has_display() { return has_display([](const char* name) { return std::getenv(name); }); }

}  // namespace lanternquill::app
