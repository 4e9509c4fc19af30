/*
 * Makes the bundled companion command reachable by symlinking it at the link path, first directly
 * and, when that fails, through an administrator route that runs a helper program, after which the
 * result is checked on disk. The companion's location is derived from the running executable. The
 * shell and AppleScript quoting helpers build the text command of the osascript route, while the
 * pkexec route passes paths as separate arguments. Helper programs run through a RunProgram, so
 * tests can replace real child processes.
 */
#include "main/install.hpp"

#include "platform/standin/command_runner.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace lanternquill::app {
namespace {

namespace fs = std::filesystem;

using ProcessRunner = platform::standin::ProcessRunner;

// All-blank text gives an empty view; otherwise the span from the first to the last non-blank
// character, e.g. "  x y\n" gives "x y".
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A word the shell reads as itself: nothing in it that quoting would change.
bool plain_word(std::string_view text) {
  // An empty word is not plain, so it goes to shell_quoted and becomes '' rather than vanishing
  // from the command.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string shell_word(std::string_view text) { return plain_word(text) ? std::string(text) : shell_quoted(text); }

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

Error install_failure(std::string_view reason) { return Error::text(std::string(install_failed_prefix).append(reason)); }

// What keeps the link from being the companion after the administrator route reported success,
// e.g. a folder at the link path, inside which `ln -sf` makes the link instead.
std::string obstacle(const fs::path& link, const fs::path& companion) {
  // Errors are ignored here: a status that cannot be read falls through to "was not created".
  std::error_code failed;
  const auto status = fs::symlink_status(link, failed);
  if (fs::is_directory(status)) {
    return shown(link) + " is a folder; remove it, then install again.";
  }
  if (fs::is_symlink(status)) {
    // If the link cannot be read back, read_symlink gives an empty path, shown as empty text.
    return shown(link) + " points to " + shown(fs::read_symlink(link, failed)) + ", not to " + shown(companion) + ".";
  }
  if (fs::exists(status)) {
    return shown(link) + " is not a link to " + shown(companion) + ".";
  }
  return shown(link) + " was not created.";
}

// Said when the administrator route is needed and its program is not there.
std::string pkexec_missing(const fs::path& link) {
  const std::string folder = shown(link.parent_path());
  return folder + " is not writable, and pkexec, which links the command there as an administrator, is not " +
         "installed. Install the package \"pkexec\" (on Debian: sudo apt install pkexec), or make " + folder +
         " writable for you, then install again.";
}

Result<std::string> install_privileged(const fs::path& companion, const InstallSetup& setup) {
  // The path reaches the administrator route as text; one that is not would arrive mangled.
  if (!utf8::valid(companion.native())) {
    return install_failure("the path of the bundled command is not valid UTF-8: " + shown(companion));
  }
  // An empty runner in the setup means real child processes.
  const RunProgram run = setup.run ? setup.run : system_runner();
  auto ended = setup.route == PrivilegedRoute::osascript
                   ? run(osascript_program, osascript_arguments(companion.native(), setup.link))
                   : run(pkexec_program, pkexec_arguments(companion, setup.link));
  if (!ended) {
    // ENOENT on the pkexec route is taken as pkexec not being installed and gets a message with
    // install advice; other start failures pass on the system's reason.
    if (setup.route == PrivilegedRoute::pkexec && ended.error().os_number() == ENOENT) {
      return install_failure(pkexec_missing(setup.link));
    }
    return ended.error();
  }
  if (!ended->success) {
    // A helper that ran and failed gives its trimmed standard error as the reason.
    return install_failure(trim(utf8::lossy(ended->err)));
  }
  // A zero exit is not enough: the link is read back, and a mismatch is explained by obstacle.
  if (!command_installed(companion, setup.link)) {
    return install_failure(obstacle(setup.link, companion));
  }
  return std::string(installed_text);
}

}  // namespace

RunProgram system_runner() {
  return [](const fs::path& program, const std::vector<std::string>& arguments) -> Result<ProgramEnd> {
    ProcessRunner runner;
    auto output = runner.run(program, arguments);
    if (!output) {
      return output.error();
    }
    // Only exit success and standard error are kept; standard output is dropped.
    return ProgramEnd{.success = output->status.success(), .err = std::move(output->err)};
  };
}

std::optional<fs::path> running_executable() {
  std::error_code failed;
  // Where /proc is missing, canonical fails and nothing is returned.
  auto path = fs::canonical("/proc/self/exe", failed);
  if (failed) {
    return std::nullopt;
  }
  return path;
}

std::optional<fs::path> companion_path(const fs::path& executable) {
  std::error_code failed;
  const auto canonical = fs::canonical(executable, failed);
  // A canonical path with no relative part is the root itself.
  if (failed || !canonical.has_relative_path()) {
    return std::nullopt;
  }
  const auto folder = canonical.parent_path();
  if (!folder.has_relative_path()) {
    return std::nullopt;  // the root has no parent
  }
  // Example: /opt/App/bin/lanternquill-app gives /opt/App/Helpers/lanternquill.
  return folder.parent_path() / "Helpers" / "lanternquill";
}

std::optional<fs::path> companion_path() {
  const auto executable = running_executable();
  return executable ? companion_path(*executable) : std::nullopt;
}

bool command_installed(const std::optional<fs::path>& companion, const fs::path& link) {
  if (!companion) {
    return false;
  }
  std::error_code failed;
  const auto target = fs::read_symlink(link, failed);
  // The stored target is compared as written, not resolved, so a relative link to the same file
  // counts as not installed.
  return !failed && target == *companion;
}

std::string shell_quoted(std::string_view text) {
  // Example: it's becomes 'it'\''s, which closes the quote, adds an escaped quote and reopens.
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string privileged_shell_command(std::string_view companion, const fs::path& link) {
  // The companion is always quoted; the folder and the link only when they are not plain words.
  return "mkdir -p " + shell_word(link.parent_path().native()) + " && ln -sf " + shell_quoted(companion) + " " +
         shell_word(link.native());
}

std::string applescript_string(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      literal += '\\';
    }
    literal += c;
  }
  literal += '"';
  return literal;
}

std::vector<std::string> osascript_arguments(std::string_view companion, const fs::path& link) {
  // The shell command is escaped twice, shell quoting inside and AppleScript string escaping
  // around it, because do shell script receives it as an AppleScript string.
  return {"-e", "do shell script " + applescript_string(privileged_shell_command(companion, link)) +
                    " with administrator privileges"};
}

// The script name "lanternquill-install" fills $0, so the folder, companion and link arrive as $1,
// $2 and $3.
std::vector<std::string> pkexec_arguments(const fs::path& companion, const fs::path& link) {
  // -n: a link to a folder standing at the link path is replaced, not entered.
  return {"/bin/sh", "-c", R"(mkdir -p -- "$1" && ln -sfn -- "$2" "$3")", "lanternquill-install",
          link.parent_path().native(), companion.native(), link.native()};
}

Result<std::string> install_command(const std::optional<fs::path>& companion, const InstallSetup& setup) {
  std::error_code failed;
  // Failing to inspect the companion counts as it not being there.
  if (!companion || !fs::is_regular_file(*companion, failed)) {
    return Error::text(std::string(no_bundled_command));
  }
  // Folder creation and removal of an old entry may fail without stopping the direct attempt;
  // their errors are cleared so only create_symlink's outcome decides.
  fs::create_directories(setup.link.parent_path(), failed);
  fs::remove(setup.link, failed);
  failed.clear();
  fs::create_symlink(*companion, setup.link, failed);
  if (!failed) {
    return std::string(installed_text);
  }
  // Any direct failure, not only a permission error, leads to the administrator route.
  return install_privileged(*companion, setup);
}

}  // namespace lanternquill::app
