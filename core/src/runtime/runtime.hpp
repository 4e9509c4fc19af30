// The runtime kit shared by every module: errors and results.
#pragma once

#include "runtime/error.hpp"
