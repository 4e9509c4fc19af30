// Asking for the right to change the network configuration, shaped like the system's
// authorization services: create an authorization, then ask it for one right.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace lanternquill::platform::standin {

/// The right that covers changes to the network configuration.
inline constexpr std::string_view network_right = "system.services.systemconfiguration.network";
/// Interaction allowed, extend rights, pre-authorize.
inline constexpr std::uint32_t authorization_flags = 19;
/// The status of a right the user cancelled.
inline constexpr std::int32_t authorization_canceled = -60006;
/// The status of a right refused.
inline constexpr std::int32_t authorization_denied = -60005;

/// One authorization.
class Authorization {
 public:
  virtual ~Authorization() = default;
  /// Asks for `right`: 0 when granted, `authorization_canceled` when the user cancelled, any
  /// other status when refused. May wait for the user.
  virtual std::int32_t copy_rights(std::string_view right, std::uint32_t flags) = 0;
};

/// Makes authorizations. Implementations are safe to use from several threads at once.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  /// A new authorization, or null when none can be created.
  virtual std::unique_ptr<Authorization> create() = 0;
};

/// Grants a right when the effective user may write the preferences store at `store` (and the
/// folder that holds it, where the rewrite puts its temporary file); refuses it otherwise.
class StoreAuthorizer final : public Authorizer {
 public:
  explicit StoreAuthorizer(std::filesystem::path store) : store_(std::move(store)) {}
  std::unique_ptr<Authorization> create() override;

 private:
  std::filesystem::path store_;
};

}  // namespace lanternquill::platform::standin
