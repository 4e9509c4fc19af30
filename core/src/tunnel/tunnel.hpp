// The tunnel module: the relay settings, the registry of supervised routes with what it needs of
// the engine, the supervisor each route runs and the options of its sessions. The identity and
// its provisioning, the relay's API and messages, the session and the bridges of its relayed
// connections are its own (detail/).
#pragma once

#include "tunnel/registry.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/supervisor.hpp"
