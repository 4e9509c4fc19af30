#include "platform/standin/authorizer.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace lanternquill::platform::standin {
namespace {

bool writable(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

class StoreAuthorization final : public Authorization {
 public:
  explicit StoreAuthorization(std::filesystem::path store) : store_(std::move(store)) {}

  std::int32_t copy_rights(std::string_view right, std::uint32_t /*flags*/) override {
    if (right != network_right) {
      return authorization_denied;
    }
    const std::filesystem::path folder = store_.has_parent_path() ? store_.parent_path() : ".";
    return writable(store_) && writable(folder) ? 0 : authorization_denied;
  }

 private:
  std::filesystem::path store_;
};

}  // namespace

std::unique_ptr<Authorization> StoreAuthorizer::create() {
  return std::make_unique<StoreAuthorization>(store_);
}

}  // namespace lanternquill::platform::standin
