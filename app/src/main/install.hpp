// The command-line companion made reachable from a terminal, as a symbolic link into the bundle,
// and the application as a login item ("Open at login"), with the port the view's actions use
// to reach both.
//
// The link is made directly when the folder is writable, else through the platform's
// administrator route: AppleScript's "do shell script ... with administrator privileges" on
// macOS, pkexec elsewhere. The login item here is an XDG autostart entry.
#pragma once

#include "os/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::app {

/// Where the command is linked.
inline const std::filesystem::path link_path = "/usr/local/bin/lanternquill";

inline constexpr std::string_view no_bundled_command =
    "This build has no bundled command. Build the app with scripts/build.";
inline constexpr std::string_view installed_text = "Installed. Open a new terminal and run `lanternquill --help`.";
/// Followed by the reason.
inline constexpr std::string_view install_failed_prefix = "Could not install the command: ";

/// How a helper program ended.
struct ProgramEnd {
  bool success = false;  // exited with status 0
  std::string err;       // its standard error
};

/// Runs the program at an absolute path with arguments and waits for it to end; fails only when
/// it cannot be started, with the system's reason.
using RunProgram =
    std::function<Result<ProgramEnd>(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

/// Real child processes, with no descriptor but 0 to 2 and standard input from /dev/null.
RunProgram system_runner();

/// The canonical path of the running executable, or nothing.
std::optional<std::filesystem::path> running_executable();

/// "Helpers/lanternquill" in the folder two levels above `executable` made canonical, or nothing
/// when it cannot be made canonical or is too short. Whether a file is there is not tested.
std::optional<std::filesystem::path> companion_path(const std::filesystem::path& executable);
/// The companion of the running executable.
std::optional<std::filesystem::path> companion_path();

/// True when the entry at `link` is a symbolic link whose stored target equals `companion`,
/// compared component by component. Does not follow the link.
bool command_installed(const std::optional<std::filesystem::path>& companion,
                       const std::filesystem::path& link = link_path);

/// How the link is made with administrator rights when the direct link fails.
enum class PrivilegedRoute { osascript, pkexec };
#if defined(__APPLE__)
inline constexpr PrivilegedRoute native_route = PrivilegedRoute::osascript;
#else
inline constexpr PrivilegedRoute native_route = PrivilegedRoute::pkexec;
#endif

inline const std::filesystem::path osascript_program = "/usr/bin/osascript";
inline const std::filesystem::path pkexec_program = "/usr/bin/pkexec";

/// `text` as one single-quoted shell word: each ' becomes '\''.
std::string shell_quoted(std::string_view text);
/// The shell command that makes the link's folder and links `companion` there, replacing any
/// entry: "mkdir -p {folder} && ln -sf {companion, quoted} {link}". The folder and the link are
/// quoted only when they hold anything but letters, digits and "/._-".
std::string privileged_shell_command(std::string_view companion, const std::filesystem::path& link = link_path);
/// `text` as an AppleScript string literal: each \ and " preceded by a backslash, in double quotes.
std::string applescript_string(std::string_view text);
/// The arguments of osascript: "-e" and the statement that runs the shell command with
/// administrator privileges.
std::vector<std::string> osascript_arguments(std::string_view companion, const std::filesystem::path& link = link_path);
/// The arguments of pkexec: a fixed shell script that takes the folder, the companion and the
/// link as its positional arguments, so that no path is ever read as shell text.
std::vector<std::string> pkexec_arguments(const std::filesystem::path& companion,
                                          const std::filesystem::path& link = link_path);

/// How `install_command` works; tests point it at temporary folders and a fake runner.
struct InstallSetup {
  std::filesystem::path link = link_path;
  PrivilegedRoute route = native_route;
  RunProgram run;  // empty: `system_runner()`
};

/// Links `companion` at the link path: directly, else through the administrator route (which may
/// wait for the user's password). Gives the installed text, or the failure's text. Blocking.
Result<std::string> install_command(const std::optional<std::filesystem::path>& companion,
                                    const InstallSetup& setup = {});

/// The folder of autostart entries: `xdg_config_home` when it is an absolute path, else
/// ".config" in `home` when that is; nothing otherwise.
std::optional<std::filesystem::path> autostart_folder(const std::optional<std::string>& xdg_config_home,
                                                      const std::optional<std::string>& home);
/// The folder for this process's user: XDG_CONFIG_HOME, HOME or the user database's home folder.
std::optional<std::filesystem::path> autostart_folder();

/// The login item's file in `folder`: named for the bundle identifier.
std::filesystem::path login_item_file(const std::filesystem::path& folder);

/// `text` as one argument of a desktop entry's Exec key: in double quotes, with each double
/// quote, backquote, dollar sign and backslash escaped by a backslash, and each % doubled.
std::string desktop_exec_argument(std::string_view text);

/// The autostart entry that starts `executable`; fails when its path is not valid UTF-8.
Result<std::string> autostart_entry(const std::filesystem::path& executable);

/// True when the login item's file in `folder` exists and is not hidden or disabled.
bool login_item_enabled(const std::optional<std::filesystem::path>& folder);

/// Writes (atomically) or removes the login item's file in `folder`. The failure's description.
Result<void> set_open_at_login(bool on, const std::optional<std::filesystem::path>& executable,
                               const std::optional<std::filesystem::path>& folder);

/// The command installation and the login item, as the view's actions reach them.
class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;
  /// Blocking (may wait for the administrator's password): call it on a background thread.
  virtual Result<std::string> install_command() = 0;
  virtual bool command_installed() = 0;
  virtual bool login_item_enabled() = 0;
  virtual Result<void> set_open_at_login(bool on) = 0;
};

/// Where the application's own integration works; defaults are the running program's.
struct IntegrationSetup {
  std::optional<std::filesystem::path> executable = running_executable();
  InstallSetup install;
  std::optional<std::filesystem::path> autostart = autostart_folder();
};

/// The integration of the running application. Thread-safe.
std::shared_ptr<DesktopIntegration> local_integration(IntegrationSetup setup = {});

}  // namespace lanternquill::app
