// The application's start-up: the runtime, the engine opened and started on its data folder,
// the tray icon file and the launch flags, with the hand-over to a copy that already runs. The
// user interface joins after `start_up`; until then the application runs headless.
#pragma once

#include "engine/engine.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::app {

/// The application's bundle identifier.
inline constexpr std::string_view bundle_identifier = "com.lanternquill.app";

/// What start-up hands to the user interface.
struct LaunchContext {
  std::shared_ptr<runtime::Runtime> runtime;
  Engine engine;
  std::filesystem::path data_dir;
  std::filesystem::path tray_icon;
  bool background = false;
};

/// The tray icon: a 715-byte PNG, 36 x 36 black pixels whose alpha draws a phone between arcs.
std::span<const std::uint8_t> tray_icon_png();

/// True when one of the arguments, the program path included, is exactly "--background".
bool background_flag(const std::vector<std::string>& args);

/// Asks the copy that runs on `data_dir` to show its window, and waits for it to answer.
using HandOver = std::function<void(const std::filesystem::path& data_dir)>;

/// Brings the application up: builds the runtime, opens and starts the engine on the default
/// data folder with `seams`, writes the tray icon file and reads the launch flags. When opening
/// or starting the engine fails, prints "lanternquill: {}" with the error, hands over to the
/// running copy and gives nothing (the process then exits with status 0). Fails only when the
/// runtime cannot be built.
Result<std::optional<LaunchContext>> start_up(const std::vector<std::string>& args, engine::Seams seams = {},
                                              const HandOver& hand_over = {});

/// The data folder as one text however it is written: absolute, symbolic links resolved, "."
/// and ".." gone, no trailing separator (a folder that does not exist: as far as it does).
std::filesystem::path canonical_folder(const std::filesystem::path& data_dir);

/// The local socket on which the copy serving `data_dir` takes re-open requests: one name per
/// user and data folder (its `canonical_folder`), in the abstract namespace.
std::string reopen_socket_name(const std::filesystem::path& data_dir);

/// How long the hand-over may take as a whole, the connect included.
inline constexpr std::chrono::milliseconds reopen_time_limit{5000};

/// The hand-over of a second copy: one re-open request to the running copy, waiting for its
/// answer, all within `limit`. Only a listener of our own user, or root's, is waited for.
/// The error says why there was no answer; start-up ignores it.
Result<void> request_reopen(const std::filesystem::path& data_dir,
                            std::chrono::milliseconds limit = reopen_time_limit);

/// Takes the re-open requests for `data_dir` on the runtime, calling `reopen` for each one
/// from a peer of our own user. Runs until the returned handle is dropped.
Result<runtime::AbortOnDrop> serve_reopen(const LaunchContext& launch, std::function<void()> reopen);

}  // namespace lanternquill::app
