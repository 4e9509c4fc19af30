#include "platform/standin/system_paths.hpp"
