// The application's entry point: start-up brings the runtime, the engine and the tray icon file
// up; then the user interface takes the main thread: the tray, the main window and the re-open
// requests of later copies. Without a display it runs on without them: the engine serves its
// proxy ports and the control socket until the process is ended (SIGINT, SIGTERM).
#include "main/engine_requests.hpp"
#include "main/install.hpp"
#include "main/startup.hpp"
#include "qt/shell.hpp"
#include "qt/text.hpp"
#include "system/system.hpp"
#include "tunnel/tunnel.hpp"

#include <QApplication>

#include <unistd.h>

#include <csignal>
#include <iostream>

using namespace lanternquill;

namespace {

void serve_reopen_requests(const app::LaunchContext& launch, std::function<void()> reopen,
                           std::optional<runtime::AbortOnDrop>& serving) {
  auto served = app::serve_reopen(launch, std::move(reopen));
  if (!served) {
    std::cerr << "lanternquill: cannot take re-open requests: " + served.error().message() + "\n";
    return;
  }
  serving.emplace(std::move(*served));
}

[[noreturn]] void run_without_display(const app::LaunchContext& launch) {
  const auto show_main_window = [] { std::cerr << std::string(app::window_failed_prefix) + "there is no display\n"; };
  std::optional<runtime::AbortOnDrop> serving;
  serve_reopen_requests(launch, show_main_window, serving);
  std::cerr << "lanternquill: no display: running without the window and the tray on " + launch.data_dir.string() +
                   "\n";
  if (!launch.background) {
    show_main_window();
  }
  // The default actions of SIGINT and SIGTERM end the process; nothing here returns.
  for (;;) {
    ::pause();
  }
}

int run_with_display(int& argc, char** argv, const app::LaunchContext& launch, const std::string& relay_host) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(app::to_qstring(app::window_title));
  QGuiApplication::setDesktopFileName(app::to_qstring(app::bundle_identifier));
  QApplication::setQuitOnLastWindowClosed(false);  // the tray stays

  app::Shell shell({.engine = app::engine_requests(launch.engine),
                    .follow = app::follow_engine(launch.engine),
                    .desktop = app::local_integration(),
                    .relay_host = relay_host,
                    .tray_icon = launch.tray_icon});
  std::optional<runtime::AbortOnDrop> serving;
  serve_reopen_requests(launch, shell.reopen_handler(), serving);
  if (!launch.background) {
    shell.show_main_window();
  }
  const int status = QApplication::exec();
  // Before the process leaves `main`: nothing of the engine (no task, no identity job on the
  // blocking pool) may run on while the libraries are torn down.
  launch.engine.stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  auto relay = tunnel::relay_settings_from_environment();
  if (!relay) {
    std::cerr << "lanternquill: " + relay.error().message() + "\n";
    return 1;
  }
  // The view names the relay as every tunnel text does.
  const std::string relay_host = relay->authority();
  auto started = app::start_up(args, system::seams(std::move(*relay)));
  if (!started) {
    std::cerr << "lanternquill: " + started.error().message() + "\n";
    return 1;
  }
  if (!*started) {
    return 0;  // handed over to the running copy
  }
  const auto& launch = **started;
  if (!app::has_display()) {
    run_without_display(launch);
  }
  return run_with_display(argc, argv, launch, relay_host);
}
