#include "system/system.hpp"

#include "platform/platform.hpp"
#include "proxy/proxy.hpp"
#include "tunnel/tunnel.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace lanternquill::system {
namespace {

class SystemPlatform final : public engine::Platform {
 public:
  std::vector<Link> links() override { return platform::links(); }
  std::optional<Routing> routing() override { return platform::routing(); }
  std::optional<std::string> phone_name(const std::string& udid) override { return platform::phone_name(udid); }
  Result<std::string> fix_routing() override { return platform::fix_routing(); }
};

// The dial goes out through this machine's interfaces, as the platform reaches them.
void dial_through_platform(proxy::DialOptions& dial) {
  dial.resolve = [](std::string host, std::uint32_t index, std::optional<Ipv4Address> server) {
    return platform::resolve(std::move(host), index, server);
  };
  dial.interface_index = platform::interface_index;
  dial.bind = platform::bind_to_interface;
  dial.is_loopback = platform::is_loopback_interface;
  dial.interfaces = std::make_shared<proxy::InterfaceCache>();
}

// What a proxy listener needs of the engine.
class EngineHost final : public proxy::ListenerHost {
 public:
  explicit EngineHost(Engine engine) : engine_(std::move(engine)) {}
  void send(Event event) override { engine_.send(std::move(event)); }
  UpstreamProvider upstream_provider(const std::string& udid) override { return engine_.upstream_provider(udid); }

 private:
  Engine engine_;
};

// What the tunnel needs of the engine.
class EngineTunnelHost final : public tunnel::TunnelHost {
 public:
  explicit EngineTunnelHost(Engine engine) : engine_(std::move(engine)) {}
  void send(Event event) override { engine_.send(std::move(event)); }
  Secret secret() override { return engine_.state().secret; }
  UpstreamProvider upstream_provider(const std::string& udid) override { return engine_.upstream_provider(udid); }
  boost::asio::any_io_executor executor() override { return engine_.executor(); }

 private:
  Engine engine_;
};

// The registry as the engine drives it. It holds the registry's owning handle: when the engine
// lets go of it, every task of the registry is cancelled, so that none outlives the engine.
class TunnelSeam final : public engine::TunnelRegistry {
 public:
  explicit TunnelSeam(tunnel::Tunnel tunnel) : tunnel_(std::move(tunnel)) {}

  void update(std::optional<std::map<std::string, std::string>> routes) override {
    tunnel_.update(std::move(routes));
  }
  void stop() override { tunnel_.stop(); }

 private:
  tunnel::Tunnel tunnel_;
};

// Each route's supervisor; the connections the relay forwards dial out through the phone as
// local ones do.
tunnel::Supervisor relay_supervisor() {
  tunnel::SupervisorOptions options;
  dial_through_platform(options.session.serve.dial);
  return tunnel::supervisor(std::move(options));
}

engine::TunnelFactory tunnel_registry(tunnel::RelaySettings relay) {
  return [relay = std::move(relay)](const Engine& engine) -> std::shared_ptr<engine::TunnelRegistry> {
    return std::make_shared<TunnelSeam>(tunnel::Tunnel::make(std::make_shared<EngineTunnelHost>(engine),
                                                             engine.directory(), relay, relay_supervisor()));
  };
}

}  // namespace

boost::asio::awaitable<void> listen(std::shared_ptr<proxy::ListenerHost> host, std::string udid, std::uint16_t port,
                                    proxy::ListenOptions options) {
  dial_through_platform(options.serve.dial);
  return proxy::listen(std::move(host), std::move(udid), port, std::move(options));
}

engine::ListenerFactory listeners(proxy::ListenOptions options) {
  return [options = std::move(options)](const Engine& engine, std::string udid, std::uint16_t port) {
    return engine.spawn(system::listen(std::make_shared<EngineHost>(engine), std::move(udid), port, options));
  };
}

engine::Seams seams(tunnel::RelaySettings relay) {
  engine::Seams seams;
  seams.platform = std::make_shared<SystemPlatform>();
  seams.listen = listeners();
  seams.tunnel = tunnel_registry(std::move(relay));
  return seams;
}

}  // namespace lanternquill::system
