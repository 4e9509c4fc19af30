// The system put together: the engine's seams as this machine fills them (its platform, each
// phone's proxy listener, the relay tunnel's registry), and the proxy listener going out through
// this machine's interfaces for the programs that run one without the engine.
#pragma once

#include "engine/engine.hpp"
#include "proxy/proxy.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lanternquill::system {

/// `proxy::listen`, its connections dialling out through this machine's interfaces as the
/// platform reaches them: `options.serve.dial` gets the platform's resolver, interface lookup and
/// binding; its limits are kept.
boost::asio::awaitable<void> listen(std::shared_ptr<proxy::ListenerHost> host, std::string udid, std::uint16_t port,
                                    proxy::ListenOptions options = {});

/// The engine's listener seam: each phone's port served by `listen` with `options` as a task of
/// the engine, which hears its reports and gives the phone's upstream.
engine::ListenerFactory listeners(proxy::ListenOptions options = {});

/// Every seam of the engine as the application runs it: this machine's platform, `listeners()`,
/// and the tunnel's registry for `relay`, whose relayed connections dial out as local ones do.
engine::Seams seams(tunnel::RelaySettings relay);

}  // namespace lanternquill::system
