// The platform module: phone links, phone names, routing and its repair, and name resolution
// through one interface. The decisions live here, free of the operating system; the parts that
// meet the system are in macos/ and standin/.
#pragma once

#include "platform/fix_routing.hpp"
#include "platform/links.hpp"
#include "platform/plist/plist.hpp"
#include "platform/routing.hpp"
#include "platform/standin/system_paths.hpp"
#include "platform/usbmux/usbmux.hpp"
#include "platform/resolve.hpp"
#include "platform/standin/interface_binding.hpp"
