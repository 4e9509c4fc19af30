#include "main/system.hpp"

#include "platform/platform.hpp"

namespace lanternquill::app {
namespace {

class SystemPlatform final : public engine::Platform {
 public:
  std::vector<Link> links() override { return platform::links(); }
  std::optional<Routing> routing() override { return platform::routing(); }
  std::optional<std::string> phone_name(const std::string& udid) override { return platform::phone_name(udid); }
  Result<std::string> fix_routing() override { return platform::fix_routing(); }
};

}  // namespace

engine::Seams system_seams() {
  engine::Seams seams;
  seams.platform = std::make_shared<SystemPlatform>();
  return seams;
}

}  // namespace lanternquill::app
