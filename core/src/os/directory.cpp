// Finding the home and data folders, for the application and the companion alike.
#include "os/os.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace lanternquill::os {

// HOME is used when it is set and not empty. Otherwise the real user's password entry is read,
// with a buffer of the size sysconf suggests or 16384 bytes when it gives none.
std::optional<std::filesystem::path> home_directory() {
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
    return variable;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return found->pw_dir;
}

// LANTERNQUILL_HOME is taken as given. Next comes Library/Application Support/LanternQuill under
// home, then LanternQuill under the temporary folder, or under /tmp when none is found.
std::filesystem::path default_data_directory() {
  if (const char* home = std::getenv("LANTERNQUILL_HOME")) {
    return home;
  }
  if (auto home = home_directory()) {
    return *home / "Library" / "Application Support" / "LanternQuill";
  }
  std::error_code failed;
  auto temporary = std::filesystem::temp_directory_path(failed);
  if (failed) {
    temporary = "/tmp";
  }
  return temporary / "LanternQuill";
}

}  // namespace lanternquill::os
