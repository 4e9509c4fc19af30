// The implementations the running application plugs into the engine: the platform of this
// machine and the per-phone proxy listeners.
#pragma once

#include "engine/engine.hpp"

namespace lanternquill::app {

/// The engine's seams as the application runs them.
engine::Seams system_seams();

}  // namespace lanternquill::app
