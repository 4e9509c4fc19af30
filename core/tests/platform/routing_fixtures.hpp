// Preferences store fixtures and fakes of the system facilities for the routing tests.
#pragma once

#include "platform/plist/plist.hpp"
#include "platform/detail/routing.hpp"
#include "platform/standin/networksetup.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill::testing {

namespace plist = platform::plist;

/// One service of a fixture store.
struct Svc {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> bsd;
  std::optional<std::string> display;
  std::optional<int> held_down;  // DisableUntilNeeded; absent: the key is missing
  bool enabled = true;
  bool has_interface = true;
};

inline Svc wifi() { return {"W", "Wi-Fi", "en0", "Wi-Fi", {}}; }
inline Svc ethernet() { return {"E", "Ethernet", "en1", "Ethernet", {}}; }
inline Svc phone(std::string id, std::string name, std::string bsd, std::optional<int> held_down) {
  return {std::move(id), std::move(name), std::move(bsd), "iPhone USB", held_down};
}

/// A store shaped like the system's: the set "S" holds `services` (in that order) and the
/// service order `order`; keys the code never reads sit at every level, to prove they are kept.
inline plist::Dictionary store_value(const std::vector<Svc>& services,
                                     const std::vector<std::string>& order) {
  plist::Dictionary records;
  plist::Dictionary members;
  for (const Svc& svc : services) {
    plist::Dictionary record{{"IPv4", plist::Dictionary{{"ConfigMethod", "DHCP"}}}};
    if (svc.name) {
      record.set("UserDefinedName", *svc.name);
    }
    if (!svc.enabled) {
      record.set("__INACTIVE__", 1);
    }
    if (svc.has_interface) {
      plist::Dictionary interface {
        {"Hardware", "Ethernet"}, { "Type", "Ethernet" }
      };
      if (svc.bsd) {
        interface.set("DeviceName", *svc.bsd);
      }
      if (svc.display) {
        interface.set("UserDefinedName", *svc.display);
      }
      if (svc.held_down) {
        interface.set("DisableUntilNeeded", *svc.held_down);
      }
      record.set("Interface", std::move(interface));
    }
    records.set(svc.id, std::move(record));
    members.set(svc.id, plist::Dictionary{{"__LINK__", "/NetworkServices/" + svc.id}});
  }
  plist::Array ids(order.begin(), order.end());
  return plist::Dictionary{
      {"CurrentSet", "/Sets/S"},
      {"Model", "MacBookPro18,3"},
      {"NetworkServices", std::move(records)},
      {"Sets",
       plist::Dictionary{
           {"S",
            plist::Dictionary{
                {"Network",
                 plist::Dictionary{
                     {"Global",
                      plist::Dictionary{{"IPv4", plist::Dictionary{{"ServiceOrder", std::move(ids)},
                                                                   {"PPPOverridePrimary", 0}}}}},
                     {"Service", std::move(members)}}},
                {"UserDefinedName", "Automatic"}}},
           {"Other", plist::Dictionary{{"UserDefinedName", "Travel"}}}}},
      {"System", plist::Dictionary{{"System", plist::Dictionary{{"ComputerName", "Quill"}}}}},
  };
}

/// The ids of `services`, in their order.
inline std::vector<std::string> ids_of(const std::vector<Svc>& services) {
  std::vector<std::string> ids;
  for (const Svc& svc : services) ids.push_back(svc.id);
  return ids;
}

inline std::string xml(const plist::Dictionary& root) {
  auto text = plist::write_xml(plist::Value(root));
  EXPECT_TRUE(text) << "fixture cannot be written";
  return text ? *text : std::string();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

/// The store's root as read back from the file (an empty dictionary when unreadable).
inline plist::Dictionary read_root(const std::filesystem::path& path) {
  auto value = plist::read(read_bytes(path));
  const auto* root = value ? value->get<plist::Dictionary>() : nullptr;
  return root == nullptr ? plist::Dictionary{} : *root;
}

/// The value at a path of keys inside a dictionary; null when any step is missing.
inline const plist::Value* at(const plist::Dictionary& root,
                              std::initializer_list<std::string_view> keys) {
  const plist::Dictionary* dict = &root;
  const plist::Value* value = nullptr;
  for (std::string_view key : keys) {
    if (dict == nullptr || (value = dict->find(key)) == nullptr) return nullptr;
    dict = value->get<plist::Dictionary>();
  }
  return value;
}

inline plist::Value* at(plist::Dictionary& root, std::initializer_list<std::string_view> keys) {
  return const_cast<plist::Value*>(at(static_cast<const plist::Dictionary&>(root), keys));
}

/// Phone facts as the test states them.
class FakeLinks final : public platform::LinksSource {
 public:
  std::vector<platform::PhoneInterface> interfaces;
  std::vector<Link> phones;
  std::vector<std::string> dev;

  std::vector<platform::PhoneInterface> phone_interfaces() override { return interfaces; }
  std::vector<Link> usb_phones() override { return phones; }
  std::vector<std::string> dev_links() override { return dev; }
};

/// A runner that records each call and answers with `behave`.
class FakeRunner final : public platform::standin::CommandRunner {
 public:
  using Behave =
      std::function<Result<platform::standin::CommandOutput>(const std::vector<std::string>&)>;

  Behave behave;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> calls;

  Result<platform::standin::CommandOutput> run(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) override {
    calls.emplace_back(program, arguments);
    return behave(arguments);
  }
};

/// An authorizer whose answer the test sets; records what it was asked.
class FakeAuthorizer final : public platform::standin::Authorizer {
 public:
  bool can_create = true;
  std::int32_t status = 0;
  int created = 0;
  std::vector<std::pair<std::string, std::uint32_t>> asked;

  std::unique_ptr<platform::standin::Authorization> create() override {
    ++created;
    if (!can_create) return nullptr;
    return std::make_unique<Answer>(*this);
  }

 private:
  struct Answer final : platform::standin::Authorization {
    explicit Answer(FakeAuthorizer& owner) : owner_(owner) {}
    std::int32_t copy_rights(std::string_view right, std::uint32_t flags) override {
      owner_.asked.emplace_back(std::string(right), flags);
      return owner_.status;
    }
    FakeAuthorizer& owner_;
  };
};

/// A temporary folder with a store fixture, a route table and fakes for everything else.
struct Harness {
  TempDir dir;
  platform::SystemPaths paths;
  FakeLinks links;
  FakeRunner runner;
  FakeAuthorizer authorizer;
  bool root = false;
  bool functions_present = true;
  int setter_fails_at = 0;              // 1-based call of the setter that fails; 0: none fails
  std::function<void()> before_setter;  // runs before the first setter call
  std::atomic<int> getter_calls{0};
  std::atomic<int> setter_calls{0};
  platform::PrivateFunctionLoader loader{[this] { return functions(); }};

  Harness() {
    paths.sysfs = dir.path() / "sys";
    paths.preferences_store = dir.path() / "preferences.plist";
    paths.route_table = dir.path() / "route";
    paths.networksetup = "/usr/sbin/networksetup";
    // The default networksetup applies the order to the fixture store, like the real command.
    runner.behave = [this](const std::vector<std::string>& arguments) {
      auto result = platform::standin::networksetup(paths.preferences_store, arguments);
      return Result<platform::standin::CommandOutput>(platform::standin::CommandOutput{
          result.output, "", {platform::standin::ExitStatus::Kind::exited, result.exit_code}});
    };
  }

  void write_store(const std::vector<Svc>& services, const std::vector<std::string>& order) {
    write_bytes(paths.preferences_store, xml(store_value(services, order)));
  }
  /// Services in the listed order, with the service order the same.
  void write_store(const std::vector<Svc>& services) { write_store(services, ids_of(services)); }

  platform::RoutingContext context() {
    return {paths, &loader, &links, &authorizer, &runner, [this] { return root; }};
  }

 private:
  std::optional<platform::PrivateFunctions> functions() {
    if (!functions_present) return std::nullopt;
    platform::PrivateFunctions real = *platform::standin::load_private_functions();
    platform::PrivateFunctions counted;
    counted.getter = [this, real](const platform::standin::NetworkInterface& interface) {
      ++getter_calls;
      return real.getter(interface);
    };
    counted.setter = [this, real](const platform::standin::NetworkInterface& interface, bool on) {
      const int call = ++setter_calls;
      if (call == 1 && before_setter) before_setter();
      if (call == setter_fails_at) {
        interface.store->set_last_error("the interface is busy");
        return false;
      }
      return real.setter(interface, on);
    };
    return counted;
  }
};

}  // namespace lanternquill::testing
