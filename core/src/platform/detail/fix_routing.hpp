// The routing repair (the production call is in platform.hpp): moves every phone service below
// the other services (through networksetup; development-link services count as phones, as in
// the warnings) and clears "Disable unless needed" on phone services
// whose link it holds down (through the private setter, with an administrator's authorization
// unless running as root).
#pragma once

#include "platform/detail/routing.hpp"
#include "os/error.hpp"

#include <string>

namespace lanternquill::platform {

/// The repair, with the system facilities of `context`. Returns the text for the user: what was
/// done, or, as the error, why it stopped. Blocking, and may wait for the user's answer to the
/// administrator dialog: call it on the blocking pool. Concurrent repairs never lose an update
/// to the preferences: each reads, changes and commits the flags under the store's lock (the
/// service order goes through networksetup, which takes the same lock).
Result<std::string> fix_routing(const RoutingContext& context);

}  // namespace lanternquill::platform
