// The implementations the running application plugs into the engine: the platform of this
// machine, the per-phone proxy listeners and the relay tunnel's registry.
#pragma once

#include "engine/engine.hpp"
#include "tunnel/settings.hpp"

namespace lanternquill::app {

/// The engine's seams as the application runs them, the tunnel's with `relay`.
engine::Seams system_seams(tunnel::RelaySettings relay);

}  // namespace lanternquill::app
