#include "platform/standin/authorizer.hpp"
#include "platform/standin/networksetup.hpp"
#include "platform/standin/preferences_store.hpp"

#include "platform/result_text.hpp"
#include "platform/routing_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace lanternquill::platform::standin {
namespace {

using testing::Harness;
using testing::Svc;

std::vector<Svc> three() {
  return {testing::wifi(), testing::ethernet(), testing::phone("P", "iPhone USB", "en5", 1)};
}

TEST(PreferencesStore, CommitKeepsEveryKeyItDoesNotTouchAndTheFileMode) {
  Harness h;
  h.write_store(three());
  ASSERT_EQ(::chmod(h.paths.preferences_store.c_str(), 0640), 0);
  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store) << testing::error_text(store);
  const auto set = (*store)->current_set();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->id, "S");
  ASSERT_TRUE((*store)->set_disable_until_needed("P", false));
  ASSERT_TRUE((*store)->set_service_order(*set, {"E", "W", "P"}));
  ASSERT_TRUE((*store)->commit());

  plist::Dictionary expected = testing::store_value(three(), {"W", "E", "P"});
  *testing::at(expected, {"NetworkServices", "P", "Interface", "DisableUntilNeeded"}) = 0;
  *testing::at(expected, {"Sets", "S", "Network", "Global", "IPv4", "ServiceOrder"}) =
      plist::Array{"E", "W", "P"};
  EXPECT_EQ(testing::read_root(h.paths.preferences_store), expected);

  struct stat info {};
  ASSERT_EQ(::stat(h.paths.preferences_store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"preferences.plist", "preferences.plist.lock"}))
      << "no temporary file is left behind";

  // The copy now counts as read from what it wrote, so it can be edited and committed again.
  ASSERT_TRUE((*store)->set_disable_until_needed("P", true));
  EXPECT_TRUE((*store)->commit());
}

TEST(PreferencesStore, RefusesToOverwriteAStoreThatChangedSinceItWasRead) {
  Harness h;
  h.write_store(three());
  auto first = PreferencesStore::open(h.paths.preferences_store);
  auto second = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->set_service_order(*(*first)->current_set(), {"E", "W", "P"}));
  ASSERT_TRUE((*first)->commit());
  const std::string after_first = testing::read_bytes(h.paths.preferences_store);

  ASSERT_TRUE((*second)->set_disable_until_needed("P", false));
  const auto refused = (*second)->commit();
  EXPECT_EQ(testing::error_text(refused), store_changed_text);
  EXPECT_EQ(testing::read_bytes(h.paths.preferences_store), after_first)
      << "the first change is kept";

  ASSERT_EQ(::unlink(h.paths.preferences_store.c_str()), 0);
  EXPECT_EQ(testing::error_text((*first)->commit()), store_changed_text)
      << "a removed store changed too";
}

TEST(PreferencesStore, CommitNeedsAFileAndItsOwnLock) {
  Harness h;
  h.write_store(three());
  auto in_memory = PreferencesStore::from_value(testing::store_value(three(), {"W"}));
  EXPECT_FALSE(in_memory->commit());

  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store);
  auto other = StoreLock::acquire(h.dir.path() / "other.plist");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*store)->commit(*other));
  auto own = StoreLock::acquire(h.paths.preferences_store);
  ASSERT_TRUE(own);
  EXPECT_TRUE((*store)->commit(*own));
}

TEST(PreferencesStore, SetterFailsOnAServiceWithoutInterface) {
  auto store = PreferencesStore::from_value(
      testing::store_value({{"V", "VPN", {}, {}, {}, true, false}}, {"V"}));
  EXPECT_FALSE(store->set_disable_until_needed("V", false));
  EXPECT_FALSE(store->last_error().empty());
  EXPECT_FALSE(store->set_disable_until_needed("missing", false));
  EXPECT_EQ(store->disable_until_needed("V"), std::nullopt);
}

TEST(StoreAuthorizer, GrantsTheNetworkRightOnlyWhenTheStoreCanBeWritten) {
  Harness h;
  h.write_store(three());
  StoreAuthorizer authorizer(h.paths.preferences_store);
  const auto authorization = authorizer.create();
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->copy_rights(network_right, authorization_flags), 0);
  EXPECT_EQ(authorization->copy_rights("system.privilege.admin", authorization_flags),
            authorization_denied);
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write any file";
  }
  ASSERT_EQ(::chmod(h.paths.preferences_store.c_str(), 0444), 0);
  EXPECT_EQ(authorization->copy_rights(network_right, authorization_flags), authorization_denied);
}

TEST(Networksetup, OrdersNetworkServicesByName) {
  const std::vector<Svc> services = {testing::wifi(),
                                     testing::ethernet(),
                                     {"D", "-dash", "en3", "Ethernet", {}},
                                     testing::phone("P1", "iPhone USB", "en5", 1),
                                     testing::phone("P2", "iPhone USB", "en6", 1),
                                     {"N", {}, "en4", "Thunderbolt Bridge", {}}};
  const std::vector<std::string> order = {"P1", "W", "gone", "D", "E", "P2", "N"};
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
    std::vector<std::string> order_after;  // empty: the store is left as it was
  } cases[] = {
      {"named first, the rest keep their relative place",
       {"-ordernetworkservices", "Ethernet", "Wi-Fi"},
       0,
       "",
       {"E", "W", "P1", "gone", "D", "P2", "N"}},
      {"a name that looks like an option is a name",
       {"-ordernetworkservices", "-dash", "Wi-Fi"},
       0,
       "",
       {"D", "W", "P1", "gone", "E", "P2", "N"}},
      {"the display name names a service without a name of its own",
       {"-ordernetworkservices", "Thunderbolt Bridge"},
       0,
       "",
       {"N", "P1", "W", "gone", "D", "E", "P2"}},
      {"a name given twice takes each service of that name in turn",
       {"-ordernetworkservices", "Wi-Fi", "Ethernet", "iPhone USB", "iPhone USB"},
       0,
       "",
       {"W", "E", "P1", "P2", "gone", "D", "N"}},
      {"a name no service has",
       {"-ordernetworkservices", "Wi-Fi", "Modem"},
       1,
       "Modem is not a recognized network service.\n",
       {}},
      {"a name given more often than services carry it",
       {"-ordernetworkservices", "Wi-Fi", "Wi-Fi"},
       1,
       "Wi-Fi is not a recognized network service.\n",
       {}},
      {"no names",
       {"-ordernetworkservices"},
       1,
       "Usage: networksetup -ordernetworkservices <service1> <service2> <service3> <...>\n",
       {}},
      {"another command",
       {"-listallnetworkservices", "x"},
       1,
       "Usage: networksetup -ordernetworkservices <service1> <service2> <service3> <...>\n",
       {}},
      {"nothing at all",
       {},
       1,
       "Usage: networksetup -ordernetworkservices <service1> <service2> <service3> <...>\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.write_store(services, order);
    const std::string before = testing::read_bytes(h.paths.preferences_store);
    const CommandResult result = networksetup(h.paths.preferences_store, c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.output, c.output);
    if (c.order_after.empty()) {
      EXPECT_EQ(testing::read_bytes(h.paths.preferences_store), before);
      continue;
    }
    plist::Dictionary expected = testing::store_value(services, c.order_after);
    EXPECT_EQ(testing::read_root(h.paths.preferences_store), expected);
  }

  testing::TempDir empty;
  const CommandResult missing =
      networksetup(empty.path() / "preferences.plist",
                   std::vector<std::string>{"-ordernetworkservices", "Wi-Fi"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace lanternquill::platform::standin
