/*
 * Grants the network right only when the effective user can write both the preferences store and
 * the folder holding it. `StoreAuthorizer::create` hands each caller a new `StoreAuthorization`
 * that holds a copy of the store path.
 */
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

  // The flags are ignored and no user is ever asked, so the result is only 0 or
  // `authorization_denied`; any right other than `network_right` is refused.
  std::int32_t copy_rights(std::string_view right, std::uint32_t /*flags*/) override {
    if (right != network_right) {
      return authorization_denied;
    }
    // A store behind a symbolic link is written in the folder of the file it leads to.
    std::error_code unresolved;
    std::filesystem::path file = std::filesystem::weakly_canonical(store_, unresolved);
    if (unresolved) {
      file = store_;
    }
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    return writable(file) && writable(folder) ? 0 : authorization_denied;
  }

 private:
  std::filesystem::path store_;
};

}  // namespace

std::unique_ptr<Authorization> StoreAuthorizer::create() {
  return std::make_unique<StoreAuthorization>(store_);
}

}  // namespace lanternquill::platform::standin
