// The login item as an XDG autostart entry, and the application's own integration.
#include "main/install.hpp"
#include "main/startup.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

// Only a null from getenv gives nothing, so an unset variable and a set one stay apart.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read, never set, here
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The value escapes of a desktop entry's string keys, applied over the Exec quoting.
std::string escape_value(std::string_view text) {
  // Applied after desktop_exec_argument, so its backslashes are doubled again. Example: a path
  // holding " gets \" from the Exec quoting, then \\" in the file.
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// Only spaces and tabs count as blanks here, unlike trim in the installation code.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// False when the entry's main group turns it off for every desktop.
bool entry_enabled(std::string_view entry) {
  // Keys before any group header are outside the main group, and any later [Desktop Entry] header
  // turns it on again.
  bool in_main_group = false;
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    const std::string_view line = trim_blanks(entry.substr(0, end));
    // A last line without a newline is still read; after it the entry becomes empty, which ends
    // the loop.
    entry = end == std::string_view::npos ? std::string_view{} : entry.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) {
      continue;
    }
    const auto key = trim_blanks(line.substr(0, equals));
    const auto value = trim_blanks(line.substr(equals + 1));
    // Values are compared exactly after trimming, so only Hidden=true and
    // X-GNOME-Autostart-enabled=false turn the entry off.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  return true;
}

// Caps how much of the entry file is read: 64 KiB.
constexpr std::size_t entry_limit = std::size_t{1} << 16;

class LocalIntegration final : public DesktopIntegration {
 public:
  explicit LocalIntegration(IntegrationSetup setup) : setup_(std::move(setup)) {}

  // The companion is derived from the executable on each call, not stored.
  Result<std::string> install_command() override { return app::install_command(companion(), setup_.install); }
  bool command_installed() override { return app::command_installed(companion(), setup_.install.link); }
  bool login_item_enabled() override { return app::login_item_enabled(setup_.autostart); }
  Result<void> set_open_at_login(bool on) override {
    return app::set_open_at_login(on, setup_.executable, setup_.autostart);
  }

 private:
  [[nodiscard]] std::optional<fs::path> companion() const {
    return setup_.executable ? companion_path(*setup_.executable) : std::nullopt;
  }

  const IntegrationSetup setup_;
};

}  // namespace

std::optional<fs::path> autostart_folder(const std::optional<std::string>& xdg_config_home,
                                         const std::optional<std::string>& home) {
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, and a relative HOME gives
  // nothing.
  if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) {
    return fs::path(*xdg_config_home) / "autostart";
  }
  if (home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".config" / "autostart";
  }
  return std::nullopt;
}

std::optional<fs::path> autostart_folder() {
  const auto home = os::home_directory();
  // Only XDG_CONFIG_HOME is read from the environment here; the home folder comes from
  // os::home_directory.
  return autostart_folder(environment("XDG_CONFIG_HOME"), home ? std::optional<std::string>(home->string()) : std::nullopt);
}

fs::path login_item_file(const fs::path& folder) { return folder / (std::string(bundle_identifier) + ".desktop"); }

std::string desktop_exec_argument(std::string_view text) {
  std::string argument = "\"";
  for (const char c : text) {
    // Example: 50% off $x becomes "50%% off \$x".
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      argument += '\\';
    } else if (c == '%') {
      argument += '%';
    }
    argument += c;
  }
  argument += '"';
  return argument;
}

Result<std::string> autostart_entry(const fs::path& executable) {
  if (!utf8::valid(executable.native())) {
    return Error::text("the application's path is not valid UTF-8: " + utf8::lossy(executable.native()));
  }
  // The executable path becomes one quoted Exec argument, then gets the value escapes.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=LanternQuill\n"
         "Exec=" +
         escape_value(desktop_exec_argument(executable.native())) +
         "\n"
         "Terminal=false\n";
}

bool login_item_enabled(const std::optional<fs::path>& folder) {
  if (!folder) {
    return false;
  }
  // Only a regular file counts as the entry.
  const auto entry = os::read_file(login_item_file(*folder), {.max_bytes = entry_limit, .regular_only = true});
  // A missing or unreadable file counts as disabled.
  return entry && entry_enabled(*entry);
}

Result<void> set_open_at_login(bool on, const std::optional<fs::path>& executable,
                               const std::optional<fs::path>& folder) {
  if (!folder) {
    return Error::text("no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME names one");
  }
  std::error_code failed;
  if (!on) {
    // Removing a missing file is not an error, so turning the switch off twice succeeds.
    fs::remove(login_item_file(*folder), failed);
    if (failed) {
      return Error::from(failed);
    }
    return {};
  }
  // The executable is needed only to turn the item on.
  if (!executable) {
    return Error::text("the application cannot find its own path");
  }
  auto entry = autostart_entry(*executable);
  if (!entry) {
    return entry.error();
  }
  // The autostart folder may not exist yet, so it is created before writing.
  fs::create_directories(*folder, failed);
  if (failed) {
    return Error::from(failed);
  }
  // Mode 0644: readable by everyone, writable only by the owner.
  return os::write_file_atomic(login_item_file(*folder), *entry, {.mode = 0644});
}

std::shared_ptr<DesktopIntegration> local_integration(IntegrationSetup setup) {
  return std::make_shared<LocalIntegration>(std::move(setup));
}

}  // namespace lanternquill::app
