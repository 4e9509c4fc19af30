/*
 * Tests how routing data is read from a preferences store and a route table. network_service turns
 * one stored service into a NetworkService, and read_routing lists the services in the current
 * set's order and adds the primary interface from the route table. routing also marks development
 * links as phones, and PrivateFunctionLoader loads the private getter pair once. Each test builds
 * a store with the Harness fixture or as an in-memory plist. Several tests count calls to the
 * getter, which shows exactly when a service's DisableUntilNeeded flag is read.
 */
#include "platform/detail/routing.hpp"

#include "platform/binary_plist.hpp"
#include "platform/standin/route_table.hpp"
#include "platform/routing_fixtures.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace lanternquill::platform {
namespace {

using testing::Harness;
using testing::Svc;

NetworkService service(std::string name, std::optional<std::string> interface, bool is_phone,
                       bool enabled, bool held_down) {
  return {std::move(name), std::move(interface), is_phone, enabled, held_down};
}

// The cases pin down two rules. A service is a phone if its display name contains "iPhone" or
// "iPad" (case matters) or its interface is in the phone list. Only a phone's flag is read, and it
// counts as held down unless it is a number equal to zero. Missing values, text, booleans, 0.5 and
// 2^64-1 all count as held down.
TEST(NetworkService, ReadsEachField) {
  const struct {
    const char* label;
    Svc svc;
    std::optional<plist::Value> flag;  // stored as the interface's DisableUntilNeeded
    NetworkService expected;
    // Expected runs of the wrapped getter: 1 for each phone case, 0 otherwise, even when a flag is
    // stored.
    int getter_calls;
  } cases[] = {
      {"display name iPhone USB makes a phone, whatever the service is called",
       {"A", "My phone", "en5", "iPhone USB", {}},
       plist::Value(0),
       service("My phone", "en5", true, true, false),
       1},
      {"iPad anywhere in the display name",
       {"A", "Tablet", "en6", "Apple iPad Pro", {}},
       plist::Value(0),
       service("Tablet", "en6", true, true, false),
       1},
      {"lower-case iphone is not a phone by name",
       {"A", "x", "en9", "iphone usb", {}},
       plist::Value(1),
       service("x", "en9", false, true, false),
       0},
      {"lower-case name on a phone interface is a phone",
       {"A", "x", "en5p", "iphone usb", {}},
       plist::Value(0),
       service("x", "en5p", true, true, false),
       1},
      {"no value at all reads as held down",
       {"A", "P", "en5", "iPhone USB", {}},
       std::nullopt,
       service("P", "en5", true, true, true),
       1},
      {"a non-zero number is held down",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value(2),
       service("P", "en5", true, true, true),
       1},
      {"a real 0 is exactly 0",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value(0.0),
       service("P", "en5", true, true, false),
       1},
      {"a real 0.5 is not",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value(0.5),
       service("P", "en5", true, true, true),
       1},
      {"text is not a number",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value("0"),
       service("P", "en5", true, true, true),
       1},
      {"a boolean is not a number",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value(false),
       service("P", "en5", true, true, true),
       1},
      {"2^64-1 is not 0",
       {"A", "P", "en5", "iPhone USB", {}},
       plist::Value(std::numeric_limits<std::uint64_t>::max()),
       service("P", "en5", true, true, true),
       1},
      {"a non-phone service never asks the getter",
       {"A", "Wi-Fi", "en0", "Wi-Fi", {}},
       std::nullopt,
       service("Wi-Fi", "en0", false, true, false),
       0},
      {"without a name the display name is the name",
       {"A", {}, "en0", "Wi-Fi", {}},
       std::nullopt,
       service("Wi-Fi", "en0", false, true, false),
       0},
      {"without a name or display name the name is empty",
       {"A", {}, "en0", {}, {}},
       std::nullopt,
       service("", "en0", false, true, false),
       0},
      {"disabled",
       {"A", "Wi-Fi", "en0", "Wi-Fi", {}, false},
       std::nullopt,
       service("Wi-Fi", "en0", false, false, false),
       0},
      {"no interface: no BSD name, never a phone",
       {"A", "VPN", {}, {}, {}, true, false},
       std::nullopt,
       service("VPN", std::nullopt, false, true, false),
       0},
      {"a phone by display name without a BSD name",
       {"A", "P", {}, "iPhone USB", {}},
       plist::Value(0),
       service("P", std::nullopt, true, true, false),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A root holding just this one service, with a service order of its id alone.
    plist::Dictionary root = testing::store_value({c.svc}, {c.svc.id});
    // With no flag the key stays absent, which is how the "no value at all" case differs from a
    // stored 0.
    if (c.flag) {
      // A service without an Interface dictionary has nowhere to hold the flag, so nothing is
      // written for it.
      if (auto* interface = testing::at(root, {"NetworkServices", "A", "Interface"})) {
        interface->get<plist::Dictionary>()->set("DisableUntilNeeded", *c.flag);
      }
    }
    auto store = standin::PreferencesStore::from_value(std::move(root));
    auto services = store->services(*store->current_set());
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 1u);
    int calls = 0;
    std::optional<PrivateFunctions> functions = *standin::load_private_functions();
    auto real = functions->getter;
    // Wraps the getter so each call is counted while the real answer still decides
    // disabledUnlessNeeded.
    functions->getter = [&](const standin::NetworkInterface& interface) {
      ++calls;
      return real(interface);
    };
    // en5 and en5p are the phone interfaces. This is why "iphone usb" on en5p is a phone but the
    // same name on en9 is not.
    const ServiceEntry entry = network_service(services->front(), {"en5", "en5p"}, functions);
    EXPECT_EQ(entry.id, "A");
    EXPECT_EQ(entry.service, c.expected);
    EXPECT_EQ(calls, c.getter_calls);

    // Without the private functions nothing is held down, and the rest stays.
    NetworkService without = c.expected;
    without.disabledUnlessNeeded = false;
    EXPECT_EQ(network_service(services->front(), {"en5", "en5p"}, std::nullopt).service, without);
  }
}

// The order lists "gone", which has no service, and service L appears in no order. Both are
// dropped, and the rest follow the order P, W, E. P is held down because its fixture flag is 1.
TEST(ReadRouting, OrdersByServiceOrderAndSkipsWhatIsNotInBoth) {
  Harness h;
  const Svc loose{"L", "Not in the order", "en3", "Ethernet", {}};
  h.write_store(
      {testing::ethernet(), testing::wifi(), loose, testing::phone("P", "iPhone USB", "en5", 1)},
      {"P", "gone", "W", "E"});
  const auto routing = read_routing(h.context());
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->order, (std::vector<NetworkService>{
                                service("iPhone USB", "en5", true, true, true),
                                service("Wi-Fi", "en0", false, true, false),
                                service("Ethernet", "en1", false, true, false),
                            }));
  EXPECT_EQ(routing->primaryInterface, std::nullopt);  // no route table in the fixture
}

// Each dict lists its key indexes and then its value indexes, as in the binary plist format. So
// the top dictionary maps CurrentSet to 4, NetworkServices to 5 and Sets to 6. Service W has no
// Interface, so its interface is nullopt and it is not a phone.
TEST(ReadRouting, ReadsTheBinaryForm) {
  // {CurrentSet: "/Sets/S", NetworkServices: {W: {UserDefinedName: "Wi-Fi"}},
  //  Sets: {S: {Network: {Service: {W: {}}, Global: {IPv4: {ServiceOrder: ["W"]}}}}}}
  using namespace lanternquill::testing;
  BinaryPlist doc;
  doc.objects = {
      dict({1, 2, 3, 4, 5, 6}),  // 0: top
      ascii("CurrentSet"),       // 1
      ascii("NetworkServices"),  // 2
      ascii("Sets"),             // 3
      ascii("/Sets/S"),          // 4
      dict({7, 8}),              // 5: NetworkServices
      dict({9, 10}),             // 6: Sets
      ascii("W"),                // 7
      dict({11, 12}),            // 8: the service W
      ascii("S"),                // 9
      dict({13, 14}),            // 10: the set S
      ascii("UserDefinedName"),  // 11
      ascii("Wi-Fi"),            // 12
      ascii("Network"),          // 13
      dict({15, 16, 17, 18}),    // 14: Network
      ascii("Service"),          // 15
      ascii("Global"),           // 16
      dict({7, 19}),             // 17: Service {W: {}}
      dict({20, 21}),            // 18: Global
      dict({}),                  // 19
      ascii("IPv4"),             // 20
      dict({22, 23}),            // 21: IPv4
      ascii("ServiceOrder"),     // 22
      array({7}),                // 23
  };
  Harness h;
  write_bytes(h.paths.preferences_store, doc.bytes());
  const auto routing = read_routing(h.context());
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->order,
            (std::vector<NetworkService>{service("Wi-Fi", std::nullopt, false, true, false)}));
}

TEST(ReadRouting, IsAbsentWhenThePreferencesCannotBeRead) {
  // Writes a one-Wi-Fi store as XML with the last key of the path erased. Every key before it is
  // read as an existing dictionary without a check, so the path must name real entries.
  const auto without = [](std::initializer_list<std::string_view> keys) {
    plist::Dictionary root = testing::store_value({testing::wifi()}, {"W"});
    const std::vector<std::string_view> path(keys);
    plist::Dictionary* parent = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      parent = parent->find(path[i])->get<plist::Dictionary>();
    }
    parent->erase(path.back());
    return testing::xml(root);
  };
  // CurrentSet points at a set that is not in Sets.
  plist::Dictionary elsewhere = testing::store_value({testing::wifi()}, {"W"});
  elsewhere.set("CurrentSet", "/Sets/Missing");
  const struct {
    const char* label;
    std::optional<std::string> bytes;  // absent: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"not a property list", std::string("<plist><dict>")},
      {"a property list that is not a dictionary",
       std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")},
      {"no current set", without({"CurrentSet"})},
      {"the current set does not exist", testing::xml(elsewhere)},
      {"the set has no services", without({"Sets", "S", "Network", "Service"})},
  };
  // Every case must make both the plain and the marking reader give nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    if (c.bytes) {
      testing::write_bytes(h.paths.preferences_store, *c.bytes);
    }
    EXPECT_EQ(read_routing(h.context()), std::nullopt);
    EXPECT_EQ(routing(h.context()), std::nullopt);
  }

  // A missing ServiceOrder is not a read failure. It yields an empty list, because services
  // outside the order are skipped.
  Harness h;
  testing::write_bytes(h.paths.preferences_store,
                       without({"Sets", "S", "Network", "Global", "IPv4", "ServiceOrder"}));
  const auto unordered = read_routing(h.context());
  ASSERT_TRUE(unordered) << "a set without a service order still reads";
  EXPECT_TRUE(unordered->order.empty());
}

// The route table uses the Linux tab-separated layout with hex fields. Both en0 (metric 600) and
// en5 (metric 100) are up default routes, so en5 wins. The last row has a non-zero destination, so
// it is not a default route.
TEST(ReadRouting, TakesThePrimaryInterfaceFromTheRouteTable) {
  Harness h;
  h.write_store({testing::wifi()});
  testing::write_bytes(
      h.paths.route_table,
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "en0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "en5\t00000000\t010A14AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "en0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  const auto routing = read_routing(h.context());
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->primaryInterface, "en5");
}

// A default route has destination 00000000. Flag bit 0x1 marks a route as up, so 0002 is skipped
// and 0003 counts. Among the default routes that are up, the lowest metric wins, and on a tie the
// earlier row wins.
TEST(PrimaryInterface, IsTheUpDefaultRouteWithTheLowestMetric) {
  const std::string heading =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  const struct {
    const char* label;
    std::string rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty table", "", std::nullopt},
      {"only a subnet route", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"a default route that is not up",
       "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"the lower metric wins",
       "a\t00000000\t01\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
       "b\t00000000\t01\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       "b"},
      {"a tie goes to the first",
       "a\t00000000\t01\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
       "b\t00000000\t01\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       "a"},
      {"short and malformed rows are passed over",
       "x\t00000000\n"
       "y\t0000000G\t01\t0003\t0\t0\t1\t00000000\n"
       "z\t00000000\t01\t0003\t0\t0\t5\t00000000",
       "z"},
      {"a name that is not UTF-8", "e\xFF\t00000000\t01\t0003\t0\t0\t1\t00000000\t0\t0\t0\n",
       "e\xEF\xBF\xBD"},
      {"a default route without a device never names it, whatever its metric",
       "*\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
       "en5\t00000000\t010A14AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "en5"},
      {"only a blackhole default route", "*\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(standin::primary_interface(standin::parse_route_table(heading + c.rows)), c.expected);
  }
  // With no heading, the only row is taken as the heading, so no route is left.
  EXPECT_EQ(standin::primary_interface(standin::parse_route_table("eth0\t00000000\t01\t0003\t0\t0\t1\t00000000\n")),
            std::nullopt)
      << "the first line is the heading";
  testing::TempDir dir;
  // A dynamic store file that does not exist reads as no value.
  EXPECT_EQ(standin::dynamic_store_value(dir.path() / "missing", standin::global_ipv4_key),
            std::nullopt);
}

// links.dev names development interfaces. en7 matches, so Dev becomes a phone that is not held
// down, although its stored flag is 1. "en8x" does not match en8, so Tap stays a plain service.
// The getter is never called, and read_routing does not apply this marking.
TEST(Routing, MarksDevelopmentLinksAsPhonesWithoutReadingTheirFlag) {
  Harness h;
  h.write_store(
      {{"D", "Dev", "en7", "Ethernet", 1}, testing::wifi(), {"T", "Tap", "en8", "Ethernet", 1}});
  h.links.dev = {"en8x", "en7"};
  const auto marked = routing(h.context());
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->order, (std::vector<NetworkService>{
                               service("Dev", "en7", true, true, false),
                               service("Wi-Fi", "en0", false, true, false),
                               service("Tap", "en8", false, true, false),
                           }));
  EXPECT_EQ(h.getter_calls, 0);
  const auto plain = read_routing(h.context());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->order.front().isPhone);
}

TEST(ReadRouting, RecognisesPhonesByTheirInterface) {
  Harness h;
  h.write_store({testing::wifi(), {"P", "USB Ethernet", "en5", "USB 10/100 LAN", 1}});
  // Classing en5 as SERIAL makes it a phone by interface even though its display name names no
  // phone. So its flag 1 is read and it counts as held down.
  h.links.interfaces = {{"en5", "SERIAL"}};
  const auto routing = read_routing(h.context());
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->order.back(), service("USB Ethernet", "en5", true, true, true));

  h.functions_present = false;  // this loader has loaded already: the answer stays
  EXPECT_EQ(read_routing(h.context())->order.back().disabledUnlessNeeded, true);
  // A fresh harness without the functions never reads the flag, so a phone with flag 1 is not held
  // down.
  Harness bare;
  bare.functions_present = false;
  bare.write_store({{"P", "P", "en5", "iPhone USB", 1}});
  EXPECT_EQ(read_routing(bare.context())->order.back().disabledUnlessNeeded, false);
}

// Eight threads are released together by the latch, and each records the address that get()
// returned. There must be one load, and all threads must see the same stored result.
TEST(PrivateFunctionLoader, LoadsOnceForConcurrentFirstCallers) {
  std::atomic<int> loads{0};
  PrivateFunctionLoader loader([&] {
    ++loads;
    return standin::load_private_functions();
  });
  constexpr int callers = 8;
  std::latch start(callers);
  std::vector<const std::optional<PrivateFunctions>*> seen(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(i)] = &loader.get();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loads, 1);
  for (const auto* result : seen) {
    EXPECT_EQ(result, seen.front());
    EXPECT_TRUE(*result);
  }
}

// An absent result is cached like a present one, so later calls do not run the load function
// again. private_functions() hands back the same object on every call.
TEST(PrivateFunctionLoader, NeverRetriesAnAbsentLoad) {
  int loads = 0;
  PrivateFunctionLoader loader([&]() -> std::optional<PrivateFunctions> {
    ++loads;
    return std::nullopt;
  });
  EXPECT_FALSE(loader.get());
  EXPECT_FALSE(loader.get());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(&private_functions(), &private_functions());
  EXPECT_TRUE(private_functions()) << "the stand-in always has the pair";
}

}  // namespace
}  // namespace lanternquill::platform
