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

// Wi-Fi, Ethernet and a phone P on en5 whose stored flag is 1.
std::vector<Svc> three() {
  return {testing::wifi(), testing::ethernet(), testing::phone("P", "iPhone USB", "en5", 1)};
}

// A commit changes only the keys that were edited. The expected root is the original store with
// just the flag and the order replaced.
TEST(PreferencesStore, CommitKeepsEveryKeyItDoesNotTouchAndTheFileMode) {
  Harness h;
  h.write_store(three());
  // An unusual mode, so the test can check that the commit keeps it rather than using a default.
  ASSERT_EQ(::chmod(h.paths.preferences_store.c_str(), 0640), 0);
  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store) << testing::error_text(store);
  const auto set = (*store)->current_set();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->id, "S");
  // Clearing the flag is stored as the number 0, as the expected value on the next lines shows.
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
  // After the commit the folder holds only the store and its lock file.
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

// Two copies read the same bytes. Once the first commits, the second is stale.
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
  // The stale commit fails with store_changed_text and leaves the first commit's bytes in place.
  const auto refused = (*second)->commit();
  EXPECT_EQ(testing::error_text(refused), store_changed_text);
  EXPECT_EQ(testing::read_bytes(h.paths.preferences_store), after_first)
      << "the first change is kept";

  // A store that was deleted counts as changed, so even the up-to-date copy cannot recreate it.
  ASSERT_EQ(::unlink(h.paths.preferences_store.c_str()), 0);
  EXPECT_EQ(testing::error_text((*first)->commit()), store_changed_text)
      << "a removed store changed too";
}

TEST(PreferencesStore, CommitNeedsAFileAndItsOwnLock) {
  Harness h;
  h.write_store(three());
  // A store built from a value has no file, so commit has nothing to write and fails.
  auto in_memory = PreferencesStore::from_value(testing::store_value(three(), {"W"}));
  EXPECT_FALSE(in_memory->commit());

  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store);
  // The other file must exist, because a lock is taken only for an existing file.
  testing::write_bytes(h.dir.path() / "other.plist", "");
  auto other = StoreLock::acquire(h.dir.path() / "other.plist");
  ASSERT_TRUE(other);
  // A lock on a different file is rejected. Only a lock on this store's own file lets the commit
  // proceed.
  EXPECT_FALSE((*store)->commit(*other));
  auto own = StoreLock::acquire(h.paths.preferences_store);
  ASSERT_TRUE(own);
  EXPECT_TRUE((*store)->commit(*own));
}

TEST(PreferencesStore, ABinaryStoreIsWrittenBackBinaryWithWhatXmlCannotCarry) {
  Harness h;
  plist::Dictionary root = testing::store_value(three(), {"W", "E", "P"});
  // A date and a control character cannot be written as XML. The commit must still succeed by
  // writing binary again.
  root.set("LastUpdated", plist::Date{760000000.25});
  *testing::at(root, {"System", "System", "ComputerName"}) = "Quill\x07";
  testing::write_bytes(h.paths.preferences_store, plist::write_binary(root).value());
  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store) << testing::error_text(store);
  EXPECT_EQ((*store)->form(), plist::Form::binary);
  ASSERT_TRUE((*store)->set_disable_until_needed("P", false));
  ASSERT_TRUE((*store)->commit()) << "a value without an XML form stops nothing";

  const std::string bytes = testing::read_bytes(h.paths.preferences_store);
  // bplist00 is the binary plist header, so the store kept its form.
  EXPECT_TRUE(bytes.starts_with("bplist00"));
  *testing::at(root, {"NetworkServices", "P", "Interface", "DisableUntilNeeded"}) = 0;
  EXPECT_EQ(testing::read_root(h.paths.preferences_store), root) << "every other key kept";

  // An XML store stays XML.
  h.write_store(three());
  auto xml_store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(xml_store);
  ASSERT_TRUE((*xml_store)->set_disable_until_needed("P", false));
  ASSERT_TRUE((*xml_store)->commit());
  EXPECT_TRUE(testing::read_bytes(h.paths.preferences_store).starts_with("<?xml"));
}

// The store path is a relative link into real/. The commit must write the file it points to and
// keep the link itself.
TEST(PreferencesStore, WritesThroughASymbolicLinkAndLocksTheFileBehindIt) {
  Harness h;
  const std::filesystem::path real_folder = h.dir.path() / "real";
  std::filesystem::create_directory(real_folder);
  const std::filesystem::path real = real_folder / "preferences.plist";
  testing::write_bytes(real, testing::xml(testing::store_value(three(), {"W", "E", "P"})));
  std::filesystem::create_symlink("real/preferences.plist", h.paths.preferences_store);

  auto store = PreferencesStore::open(h.paths.preferences_store);
  ASSERT_TRUE(store) << testing::error_text(store);
  ASSERT_TRUE((*store)->set_disable_until_needed("P", false));
  ASSERT_TRUE((*store)->commit()) << "through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(h.paths.preferences_store)) << "the link stays a link";
  const plist::Dictionary now = testing::read_root(real);
  const plist::Value* flag = testing::at(now, {"NetworkServices", "P", "Interface", "DisableUntilNeeded"});
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(*flag, plist::Value(0)) << "the real store changed";
  // The lock and the temporary file sit beside the real file, not beside the link.
  EXPECT_TRUE(std::filesystem::exists(real_folder / "preferences.plist.lock"));
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "preferences.plist.lock"));
  EXPECT_FALSE(std::filesystem::exists(real_folder / "preferences.plist.tmp"));

  // Either spelling takes the same lock.
  auto through_link = StoreLock::acquire(h.paths.preferences_store);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->file(), std::filesystem::canonical(real));
  ASSERT_TRUE((*store)->set_disable_until_needed("P", true));
  EXPECT_TRUE((*store)->commit(*through_link));
}

TEST(StoreLock, IsTakenOnlyForAStoreThatExistsAndNeverThroughALink) {
  Harness h;
  // Locking a missing store fails with the system error text and creates no lock file.
  const auto missing = StoreLock::acquire(h.paths.preferences_store);
  EXPECT_FALSE(missing);
  EXPECT_NE(testing::error_text(missing).find("No such file or directory"), std::string::npos)
      << testing::error_text(missing);
  EXPECT_FALSE(std::filesystem::exists(h.paths.preferences_store.string() + ".lock"))
      << "no lock file beside a store that does not exist";

  h.write_store(three());
  const std::filesystem::path elsewhere = h.dir.path() / "elsewhere";
  // The lock path is made a symbolic link. Acquiring the lock must refuse it and must not create
  // the file it points to.
  std::filesystem::create_symlink(elsewhere, h.paths.preferences_store.string() + ".lock");
  const auto linked = StoreLock::acquire(h.paths.preferences_store);
  EXPECT_FALSE(linked);
  EXPECT_NE(testing::error_text(linked).find("cannot open the lock"), std::string::npos)
      << testing::error_text(linked);
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the link was not followed";
}

// Repeated ids keep their first place only: W, P, W, E, P, W reads as W, P, E.
TEST(PreferencesStore, AServiceIdListedAgainInTheOrderCountsOnce) {
  auto store = PreferencesStore::from_value(testing::store_value(three(), {"W", "P", "W", "E", "P", "W"}));
  const auto set = store->current_set();
  ASSERT_TRUE(set);
  EXPECT_EQ(store->service_order(*set), (std::vector<std::string>{"W", "P", "E"}));
}

// Without an Interface the flag has nowhere to go. The setter fails and records last_error, an
// unknown id also fails, and reading gives nothing.
TEST(PreferencesStore, SetterFailsOnAServiceWithoutInterface) {
  auto store = PreferencesStore::from_value(
      testing::store_value({{"V", "VPN", {}, {}, {}, true, false}}, {"V"}));
  EXPECT_FALSE(store->set_disable_until_needed("V", false));
  EXPECT_FALSE(store->last_error().empty());
  EXPECT_FALSE(store->set_disable_until_needed("missing", false));
  EXPECT_EQ(store->disable_until_needed("V"), std::nullopt);
}

// The network right returns 0 (granted) while the store is writable, and the admin right is always
// denied.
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
  // Read-only for everyone, so the same authorization is now denied the network right.
  ASSERT_EQ(::chmod(h.paths.preferences_store.c_str(), 0444), 0);
  EXPECT_EQ(authorization->copy_rights(network_right, authorization_flags), authorization_denied);
}

// The order includes the id "gone", which has no service. It is kept and moves like any other id.
// Service N has no name of its own and is found by its display name.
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
       "Modem is not a recognized network service\n",
       {}},
      {"a name given more often than services carry it",
       {"-ordernetworkservices", "Wi-Fi", "Wi-Fi"},
       1,
       "Wi-Fi is not a recognized network service\n",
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
      // Byte-for-byte equality shows that a failed command writes nothing, not even the same
      // content again.
      EXPECT_EQ(testing::read_bytes(h.paths.preferences_store), before);
      continue;
    }
    plist::Dictionary expected = testing::store_value(services, c.order_after);
    EXPECT_EQ(testing::read_root(h.paths.preferences_store), expected);
  }

  // Without a store file the command exits with 1 and reports the system error.
  testing::TempDir empty;
  const CommandResult missing =
      networksetup(empty.path() / "preferences.plist",
                   std::vector<std::string>{"-ordernetworkservices", "Wi-Fi"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace lanternquill::platform::standin
