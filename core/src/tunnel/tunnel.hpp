// The tunnel module: the relay settings, the registry of supervised routes and its status fold,
// the TLS identity with its files and acceptor, the relay's HTTPS API, the provisioning and
// renewal of the identity, and the relay's WebSocket messages.
#pragma once

#include "tunnel/api.hpp"
#include "tunnel/identity.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/provision.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"
