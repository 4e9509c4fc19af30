// The tunnel module: the relay settings, the registry of supervised routes and its status fold,
// the TLS identity with its files and acceptor, the relay's HTTPS API, the provisioning and
// renewal of the identity, the relay's WebSocket messages, the relay session with the bridges of
// its relayed connections, and the supervisor of each route.
#pragma once

#include "tunnel/api.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/identity.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/provision.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/supervisor.hpp"
