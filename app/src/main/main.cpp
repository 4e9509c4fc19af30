// The application's entry point. Without a user interface yet: it starts the engine, takes
// re-open requests from later copies and runs until the process is ended (SIGINT, SIGTERM).
#include "main/startup.hpp"
#include "main/system.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>

using namespace lanternquill;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  auto started = app::start_up(args, app::system_seams());
  if (!started) {
    std::cerr << "lanternquill: " + started.error().message() + "\n";
    return 1;
  }
  if (!*started) {
    return 0;  // handed over to the running copy
  }
  const auto& launch = **started;

  const auto show_main_window = [] { std::cerr << "lanternquill: asked to show the main window; this build has none\n"; };
  auto reopen = app::serve_reopen(launch, show_main_window);
  if (!reopen) {
    std::cerr << "lanternquill: cannot take re-open requests: " + reopen.error().message() + "\n";
  }
  std::cerr << "lanternquill: running headless on " + launch.data_dir.string() + "\n";
  if (!launch.background) {
    show_main_window();
  }
  // The default actions of SIGINT and SIGTERM end the process; nothing here returns.
  for (;;) {
    ::pause();
  }
}
