#include "state/state.hpp"
#include <gtest/gtest.h>
