// networksetup: changes the network-service order in the preferences store.
//   networksetup -ordernetworkservices <service1> <service2> ...
// The store is the one the application uses (LANTERNQUILL_PREFERENCES_STORE, else the system's).
#include "platform/standin/networksetup.hpp"
#include "platform/standin/system_paths.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace platform = lanternquill::platform;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto result =
      platform::standin::networksetup(platform::production_paths().preferences_store, arguments);
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  return result.exit_code;
}
