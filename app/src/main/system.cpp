/*
 * Builds the engine's seams for the running application. A platform object passes each call
 * straight to the platform library, and a listen function spawns a proxy listener on the engine's
 * executor. Each listener gets its own EngineHost holding an Engine, through which it sends events
 * and asks for a phone's upstream provider.
 */
#include "main/system.hpp"

#include "platform/platform.hpp"
#include "proxy/proxy.hpp"

namespace lanternquill::app {
namespace {

class SystemPlatform final : public engine::Platform {
 public:
  std::vector<Link> links() override { return platform::links(); }
  std::optional<Routing> routing() override { return platform::routing(); }
  std::optional<std::string> phone_name(const std::string& udid) override { return platform::phone_name(udid); }
  Result<std::string> fix_routing() override { return platform::fix_routing(); }
};

// What a proxy listener needs of the engine.
class EngineHost final : public ListenerHost {
 public:
  explicit EngineHost(Engine engine) : engine_(std::move(engine)) {}
  void send(Event event) override { engine_.send(std::move(event)); }
  UpstreamProvider upstream_provider(const std::string& udid) override { return engine_.upstream_provider(udid); }

 private:
  Engine engine_;
};

// Spawns the listen coroutine for `udid` on `port` on the engine's executor; the task runs until
// the returned handle is dropped.
runtime::AbortOnDrop start_listener(const Engine& engine, std::string udid, std::uint16_t port) {
  return runtime::spawn(engine.executor(), proxy::listen(std::make_shared<EngineHost>(engine), std::move(udid), port));
}

}  // namespace

engine::Seams system_seams() {
  engine::Seams seams;
  seams.platform = std::make_shared<SystemPlatform>();
  seams.listen = start_listener;
  return seams;
}

}  // namespace lanternquill::app
