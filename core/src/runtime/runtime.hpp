// The runtime kit shared by every module: errors and results, and the asynchronous runtime.
#pragma once

#include "runtime/async.hpp"
#include "runtime/listener.hpp"
#include "os/error.hpp"
