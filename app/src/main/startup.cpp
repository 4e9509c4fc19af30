// Start-up in its fixed order: runtime, engine, tray icon file, launch flags; the hand-over when
// the engine cannot be had.
#include "main/startup.hpp"

#include "os/os.hpp"

#include <algorithm>
#include <iostream>

namespace lanternquill::app {

namespace {

// Best effort: the tray falls back to its title when the file is missing.
void write_tray_icon(const std::filesystem::path& path) {
  const auto image = tray_icon_png();
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  (void)os::write_file_atomic(path, bytes, {0644});
}

}  // namespace

bool background_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

Result<std::optional<LaunchContext>> start_up(const std::vector<std::string>& args, engine::Seams seams,
                                              const HandOver& hand_over) {
  std::shared_ptr<runtime::Runtime> runtime;
  try {
    runtime = std::make_shared<runtime::Runtime>();
  } catch (const std::exception& failure) {
    return Error::text(std::string("cannot start the asynchronous runtime: ") + failure.what());
  }
  const auto dir = os::default_data_directory();

  auto engine = Engine::open(dir);
  if (engine) {
    if (auto started = engine->start(runtime->executor(), std::move(seams)); !started) {
      engine = started.error();  // dropping the engine releases its lock
    }
  }
  if (!engine) {
    std::cerr << "lanternquill: " + engine.error().message() + "\n";
    if (hand_over) {
      hand_over(dir);
    } else {
      (void)request_reopen(dir);  // the running copy may be gone, or not ours: nothing more to do
    }
    return std::optional<LaunchContext>();
  }

  LaunchContext launch{runtime, *engine, dir, dir / "trayTemplate.png", background_flag(args)};
  write_tray_icon(launch.tray_icon);
  return std::optional<LaunchContext>(std::move(launch));
}

}  // namespace lanternquill::app
