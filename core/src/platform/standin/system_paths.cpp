/*
 * Builds the record the running application uses from the defaults and two overrides taken from
 * the process environment, then hands out that one record on every call.
 */
#include "platform/standin/system_paths.hpp"

#include <cstdlib>
#include <system_error>

namespace lanternquill::platform {
namespace {

SystemPaths make_production_paths() {
  SystemPaths paths;
  if (const char* store = std::getenv(preferences_store_variable);
      store != nullptr && *store != '\0') {
    paths.preferences_store = store;
  }
  std::error_code failed;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (!failed) {
    const std::filesystem::path bundled =
        (executable.parent_path() / ".." / "Helpers" / "networksetup").lexically_normal();
    if (std::filesystem::is_regular_file(bundled, failed)) {
      paths.networksetup = bundled;
    }
  }
  return paths;
}

}  // namespace

const SystemPaths& production_paths() {
  // A function-local static is built once, on the first call, so later changes to the environment
  // variable are not seen.
  static const SystemPaths paths = make_production_paths();
  return paths;
}

}  // namespace lanternquill::platform
