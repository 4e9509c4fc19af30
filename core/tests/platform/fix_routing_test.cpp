#include "platform/detail/fix_routing.hpp"

#include "platform/result_text.hpp"
#include "platform/routing_fixtures.hpp"

#include "state/state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace lanternquill::platform {
namespace {

using standin::CommandOutput;
using standin::ExitStatus;
using testing::Harness;
using testing::Svc;

// The whole text when neither the order nor any flag needs changing.
constexpr const char* nothing_to_fix =
    "Nothing to fix: iPhones are below the other networks and their links are not held down.";
constexpr const char* order_failure_tail =
    ". An administrator can move iPhone USB below Wi-Fi in System Settings > Network > \u2026 > "
    "Set "
    "Service Order.";

// The reason is networksetup's trimmed output, or the exit description when the output is blank.
std::string order_failure(const std::string& reason) {
  return "networksetup could not change the service order: " + reason + order_failure_tail;
}

std::string turned_off(const std::string& names) {
  return "Turned off \"Disable unless needed\" for " + names +
         ": the iPhone link comes up in a few seconds, and Wi-Fi stays the Mac's network.";
}

// A phone link that is held down: its udid is derived from the interface, and it has no address or
// resolver.
Link down(std::string interface) {
  return Link{.udid = "PHONE-" + interface,
              .interface = interface,
              .ipv4 = {},
              .resolver = {},
              .blocked = BlockReason::linkDown};
}

// The same phone link with an address and no block reason, so its service needs no flag change.
Link usable(std::string interface) {
  Link link = down(std::move(interface));
  link.ipv4 = "172.20.10.2";
  link.blocked.reset();
  return link;
}

// Blocked by macLocked and on no interface, so no service matches it.
Link mac_locked() {
  Link link;
  link.udid = "LOCKED";
  link.blocked = BlockReason::macLocked;
  return link;
}

// held_down 1 writes the flag as set; p1(0) writes it as 0, so only the order can make such a
// phone a target.
Svc p1(int held_down = 1) { return testing::phone("P1", "iPhone USB", "en5", held_down); }
Svc p2(int held_down = 1) { return testing::phone("P2", "iPhone USB 2", "en6", held_down); }

using Networksetup =
    std::function<Result<CommandOutput>(Harness&, const std::vector<std::string>&)>;

// A fake networksetup that ignores its arguments and never touches the store, so the stored order
// stays as written.
Networksetup replies(std::string out, std::string err, ExitStatus status) {
  return [=](Harness&, const std::vector<std::string>&) {
    return Result<CommandOutput>(CommandOutput{out, err, status});
  };
}

// Applies the order like the real command, after `change` has done something to the store.
Networksetup after(std::function<void(Harness&)> change) {
  return [change](Harness& h, const std::vector<std::string>& arguments) {
    auto done = standin::networksetup(h.paths.preferences_store, arguments);
    change(h);
    return Result<CommandOutput>(
        CommandOutput{done.output, "", {ExitStatus::Kind::exited, done.exit_code}});
  };
}

// The store's service order (of the set S) and the ids of services whose flag is 1.
std::vector<std::string> stored_order(const std::filesystem::path& store) {
  std::vector<std::string> ids;
  const plist::Dictionary root = testing::read_root(store);
  if (const auto* order =
          testing::at(root, {"Sets", "S", "Network", "Global", "IPv4", "ServiceOrder"})) {
    // Each entry of the order is taken to be a string.
    for (const auto& id : *order->get<plist::Array>()) ids.push_back(*id.get<std::string>());
  }
  return ids;
}

std::vector<std::string> stored_held_down(const std::filesystem::path& store) {
  std::vector<std::string> ids;
  const plist::Dictionary root = testing::read_root(store);
  if (const auto* services = testing::at(root, {"NetworkServices"})) {
    for (const auto& entry : *services->get<plist::Dictionary>()) {
      // Follows NetworkServices > id > Interface > DisableUntilNeeded. A service without an
      // Interface is skipped, and only the value 1 counts as held down.
      const plist::Value* flag = entry.value.find("Interface")
                                     ? entry.value.find("Interface")->find("DisableUntilNeeded")
                                     : nullptr;
      if (flag != nullptr && *flag == plist::Value(1)) ids.push_back(entry.key);
    }
  }
  return ids;
}

// Turns success and failure into one string, so a single comparison covers both.
std::string text_of(const Result<std::string>& result) {
  return result ? *result : testing::error_text(result);
}

// Inputs first: no_store writes no store at all, root skips the right, can_create and status drive
// the fake authorizer, and setter_fails_at 0 never fails while 2 fails at the second service. The
// fields after the comment are the expected outcome.
struct Scenario {
  const char* label;
  std::vector<Svc> services;            // listed in the set in this order
  std::vector<std::string> order = {};  // the service order; empty: the services' order
  std::vector<Link> phones = {};
  std::vector<std::string> dev = {};
  Networksetup networksetup = {};  // empty: applies the order to the store
  bool no_store = false;
  bool root = false;
  bool can_create = true;
  std::int32_t status = 0;
  int setter_fails_at = 0;
  bool lock_unusable = false;
  // What should come of it.
  bool ok = true;
  std::string text;
  std::vector<std::string> arguments = {};  // networksetup's; empty: not run
  bool asked = false;                       // the network right was asked for
  std::vector<std::string> order_after = {};
  std::vector<std::string> held_down_after = {};
};

TEST(FixRouting, Scenarios) {
  // What moving p1 below Wi-Fi should report; the order argument lists every service, phones last.
  const std::string moved_w_p1 =
      "Moved iPhone services below the other networks: Wi-Fi, iPhone USB.";
  const std::vector<std::string> order_w_p1 = {"-ordernetworkservices", "Wi-Fi", "iPhone USB"};
  // On en5 too, but left out of the service order in the scenario that uses it: its flag is still
  // cleared, yet the message does not name it.
  const Svc loose{"X", "Loose", "en5", "iPhone USB", 1};
  // A second service on en5 that is in the order, so the message names it next to iPhone USB.
  const Svc twin{"P1b", "iPhone USB (2)", "en5", "iPhone USB", 1};
  // No flag at all, so it can be moved in the order but never counts as held down.
  const Svc dev{"D", "Dev", "en7", "Ethernet", {}};
  // Scenarios using replies() keep the order as written, such as P1 above W, because that fake
  // never writes the store. Where both repairs run, the order change comes first, so a cancelled
  // or refused right still leaves the new order.
  const Scenario scenarios[] = {
      {.label = "nothing to fix: phones at the bottom, the held-down phone's link is usable",
       .services = {testing::wifi(), testing::ethernet(), p1()},
       .phones = {usable("en5")},
       .text = nothing_to_fix,
       .order_after = {"W", "E", "P1"},
       .held_down_after = {"P1"}},
      {.label = "macLocked links and links on no service are no targets",
       .services = {testing::wifi(), p1(), p2()},
       .phones = {mac_locked(), down("en9")},
       .text = nothing_to_fix,
       .order_after = {"W", "P1", "P2"},
       .held_down_after = {"P1", "P2"}},
      {.label = "a service flagged 0 on a held-down link is no target",
       .services = {testing::wifi(), p1(0)},
       .phones = {down("en5")},
       .text = nothing_to_fix,
       .order_after = {"W", "P1"}},
      {.label = "development-link services move below the other networks like phones, and are never targets",
       .services = {dev, testing::wifi(), p1(0)},
       .phones = {down("en7")},
       .dev = {"en7"},
       .text = "Moved iPhone services below the other networks: Wi-Fi, Dev, iPhone USB.",
       .arguments = {"-ordernetworkservices", "Wi-Fi", "Dev", "iPhone USB"},
       .order_after = {"W", "D", "P1"}},
      {.label = "the order: every other service first, then the phones, one argument each",
       .services = {p1(0), testing::wifi(), p2(0), testing::ethernet()},
       .text = "Moved iPhone services below the other networks: Wi-Fi, Ethernet, iPhone USB, "
               "iPhone USB 2.",
       .arguments = {"-ordernetworkservices", "Wi-Fi", "Ethernet", "iPhone USB", "iPhone USB 2"},
       .order_after = {"W", "E", "P1", "P2"}},
      {.label = "output with exit 0 is a failure, trimmed",
       .services = {p1(0), testing::wifi()},
       .networksetup = replies(" \tWi-Fi is busy\n", "", {ExitStatus::Kind::exited, 0}),
       .ok = false,
       .text = order_failure("Wi-Fi is busy"),
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "standard output comes before standard error",
       .services = {p1(0), testing::wifi()},
       .networksetup = replies("out line\n", "err line\n", {ExitStatus::Kind::exited, 1}),
       .ok = false,
       .text = order_failure("out line\nerr line"),
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "output that is not UTF-8",
       .services = {p1(0), testing::wifi()},
       .networksetup = replies("bad \xFF byte", "", {ExitStatus::Kind::exited, 0}),
       .ok = false,
       .text = order_failure("bad \xEF\xBF\xBD byte"),
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "a non-zero exit without output",
       .services = {p1(0), testing::wifi()},
       .networksetup = replies("", " \n", {ExitStatus::Kind::exited, 4}),
       .ok = false,
       .text = order_failure("exit 4"),
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "a child killed by a signal",
       .services = {p1(0), testing::wifi()},
       .networksetup = replies("", "", {ExitStatus::Kind::signalled, 9}),
       .ok = false,
       .text = order_failure("signal 9 (Killed)"),
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "networksetup cannot be started",
       .services = {p1(0), testing::wifi()},
       .networksetup = [](Harness&, const std::vector<std::string>&) -> Result<CommandOutput> {
         // A start failure comes back as an Error, not as output, and is reported with its own
         // prefix.
         return Error::text("No such file or directory (os error 2)");
       },
       .ok = false,
       .text = "cannot run networksetup: No such file or directory (os error 2)",
       .arguments = order_w_p1,
       .order_after = {"P1", "W"}},
      {.label = "both repairs: the order message first",
       .services = {p1(), testing::wifi()},
       .phones = {down("en5")},
       .text = moved_w_p1 + " " + turned_off("iPhone USB"),
       .arguments = order_w_p1,
       .asked = true,
       .order_after = {"W", "P1"}},
      {.label = "root needs no authorization",
       .services = {testing::wifi(), p1()},
       .phones = {down("en5")},
       .root = true,
       .can_create = false,
       .text = turned_off("iPhone USB"),
       .order_after = {"W", "P1"}},
      {.label = "cancel keeps the new order",
       .services = {p1(), testing::wifi()},
       .phones = {down("en5")},
       .status = standin::authorization_canceled,
       .ok = false,
       .text = "cancelled: the iPhone link stays off while Wi-Fi works",
       .arguments = order_w_p1,
       .asked = true,
       .order_after = {"W", "P1"},
       .held_down_after = {"P1"}},
      {.label = "refusal",
       .services = {testing::wifi(), p1()},
       .phones = {down("en5")},
       .status = -60005,
       .ok = false,
       .text =
           "macOS refused the change (-60005). On a Mac without a screen run `sudo lanternquill "
           "routing --fix`.",
       .asked = true,
       .order_after = {"W", "P1"},
       .held_down_after = {"P1"}},
      {.label = "no authorization can be created",
       .services = {testing::wifi(), p1()},
       .phones = {down("en5")},
       .can_create = false,
       .ok = false,
       .text = "cannot ask for an administrator password",
       .order_after = {"W", "P1"},
       .held_down_after = {"P1"}},
      {.label = "the setter fails on the second service: nothing is saved",
       .services = {testing::wifi(), p1(), p2()},
       .phones = {down("en5"), down("en6")},
       .setter_fails_at = 2,
       .ok = false,
       .text = "cannot change en6: the interface is busy",
       .asked = true,
       .order_after = {"W", "P1", "P2"},
       .held_down_after = {"P1", "P2"}},
      {.label = "a lock that cannot be taken",
       .services = {testing::wifi(), p1()},
       .phones = {down("en5")},
       .lock_unusable = true,
       .ok = false,
       .text = "cannot open the network settings",
       .asked = true,
       .order_after = {"W", "P1"},
       .held_down_after = {"P1"}},
      {.label = "an id listed twice in the order counts once",
       .services = {p1(0), testing::wifi()},
       .order = {"P1", "W", "P1"},
       .text = moved_w_p1,
       .arguments = order_w_p1,
       .order_after = {"W", "P1"}},
      {.label = "every service on a target interface changes; the message names the targets",
       .services = {testing::wifi(), p1(), twin, loose},
       .order = {"W", "P1", "P1b"},
       .phones = {down("en5")},
       .text = turned_off("iPhone USB, iPhone USB (2)"),
       .asked = true,
       .order_after = {"W", "P1", "P1b"}},
      {.label = "the routing cannot be read",
       .services = {},
       .no_store = true,
       .ok = false,
       .text = "cannot read the network service order"},
      {.label = "the store is gone before the change",
       .services = {p1(), testing::wifi()},
       .phones = {down("en5")},
       .networksetup =
           after([](Harness& h) { std::filesystem::remove(h.paths.preferences_store); }),
       .ok = false,
       .text = "cannot open the network settings",
       .arguments = order_w_p1,
       .asked = true},
      {.label = "the current set is gone before the change",
       .services = {p1(), testing::wifi()},
       .phones = {down("en5")},
       .networksetup = after([](Harness& h) {
         plist::Dictionary root = testing::read_root(h.paths.preferences_store);
         root.erase("CurrentSet");
         testing::write_bytes(h.paths.preferences_store, testing::xml(root));
       }),
       .ok = false,
       .text = "cannot read the network services",
       .arguments = order_w_p1,
       .asked = true,
       .order_after = {"W", "P1"},
       .held_down_after = {"P1"}},
  };
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.label);
    // A fresh Harness per scenario keeps stores and recorded calls apart.
    Harness h;
    if (!c.no_store) {
      // Without an explicit order, the store lists the services in the order given.
      h.write_store(c.services, c.order.empty() ? testing::ids_of(c.services) : c.order);
    }
    h.links.phones = c.phones;
    h.links.dev = c.dev;
    if (c.networksetup) {
      // Replaces the harness's default behaviour, which applies the order to the store.
      h.runner.behave = [&h, &c](const std::vector<std::string>& arguments) {
        return c.networksetup(h, arguments);
      };
    }
    h.root = c.root;
    h.authorizer.can_create = c.can_create;
    h.authorizer.status = c.status;
    h.setter_fails_at = c.setter_fails_at;
    if (c.lock_unusable) {
      // A directory where the lock file should be makes the lock impossible to take.
      std::filesystem::create_directory(h.paths.preferences_store.string() + ".lock");
    }

    const Result<std::string> result = fix_routing(h.context());

    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(text_of(result), c.text);
    if (c.arguments.empty()) {
      EXPECT_TRUE(h.runner.calls.empty());
    } else {
      // When networksetup is expected, it runs exactly once with exactly these arguments.
      EXPECT_EQ(h.runner.calls.size(), 1u);
      for (const auto& [program, arguments] : h.runner.calls) {
        EXPECT_EQ(program, "/usr/sbin/networksetup");
        EXPECT_EQ(arguments, c.arguments);
      }
    }
    // The right is asked for once, and only when a flag change is needed and the process is not
    // root.
    EXPECT_EQ(h.authorizer.asked.size(), c.asked ? 1u : 0u);
    for (const auto& [right, flags] : h.authorizer.asked) {
      EXPECT_EQ(right, "system.services.systemconfiguration.network");
      EXPECT_EQ(flags, 19u);
    }
    // Order and flags are checked after failures too, to show what was left in place.
    EXPECT_EQ(stored_order(h.paths.preferences_store), c.order_after);
    EXPECT_EQ(stored_held_down(h.paths.preferences_store), c.held_down_after);
  }
}

// What the warnings report is what the repair mends: after one repair the same reading gives no
// warning, and a second repair finds nothing to fix.
TEST(FixRouting, MendsWhatTheWarningsReportDevelopmentLinksIncluded) {
  const Svc dev{"D", "Dev link", "en7", "Ethernet", {}};
  struct Case {
    const char* label;
    std::vector<Svc> services;
  };
  const Case cases[] = {
      {"a development link above Wi-Fi", {dev, testing::wifi()}},
      {"a development link and a phone above Wi-Fi", {p1(0), dev, testing::wifi()}},
      {"a development link between Wi-Fi and Ethernet", {testing::wifi(), dev, testing::ethernet()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.write_store(c.services);
    h.links.dev = {"en7"};
    // Reads the routing afresh on each call, so the warnings reflect the store as it is now.
    const auto warnings_now = [&h] {
      State state;
      state.routing = routing(h.context());
      return state::warnings(state);
    };
    // Each case must warn before the repair, or the later empty check would prove nothing.
    ASSERT_FALSE(warnings_now().empty());
    const Result<std::string> first = fix_routing(h.context());
    ASSERT_TRUE(first) << text_of(first);
    EXPECT_TRUE(first->starts_with("Moved iPhone services below the other networks: ")) << *first;
    EXPECT_EQ(warnings_now(), std::vector<Warning>{});
    // A second repair on the mended store must find nothing to do.
    EXPECT_EQ(text_of(fix_routing(h.context())), nothing_to_fix);
  }
}

TEST(FixRouting, AnOrderChangeDuringTheFlagChangeWaitsForItAndBothLand) {
  Harness h;
  h.write_store({testing::wifi(), testing::ethernet(), p1()});
  h.links.phones = {down("en5")};
  // Another order change arrives while this repair holds the preferences it reads and commits.
  std::thread other;
  // before_setter runs inside fix_routing just before the flag change, while the repair holds the
  // lock. The other order change started here has to wait for that lock.
  h.before_setter = [&h, &other] {
    other = std::thread([&h] {
      const std::vector<std::string> arguments = {"-ordernetworkservices", "Ethernet", "Wi-Fi"};
      EXPECT_EQ(standin::networksetup(h.paths.preferences_store, arguments).exit_code, 0);
    });
  };
  const auto result = fix_routing(h.context());
  // Joined only after fix_routing returns, since the other change can only finish once the repair
  // has committed.
  other.join();
  // The order already has the phone last, so only the flag change is reported.
  EXPECT_EQ(text_of(result), turned_off("iPhone USB"));
  // Both changes landed: Ethernet and Wi-Fi swapped by the other change, and the phone still last.
  EXPECT_EQ(stored_order(h.paths.preferences_store), (std::vector<std::string>{"E", "W", "P1"}));
  EXPECT_EQ(stored_held_down(h.paths.preferences_store), std::vector<std::string>{});
}

// Two repairs of one broken store, the second started while the first is about to change the
// flag. Had the first read its preferences outside the store's lock, the second's commit would
// make the first's fail although the flag ends up cleared: the first waits up to a few seconds
// for the second to end, which it can only do once the first has committed.
TEST(FixRouting, ARepairRacingAnotherEndsWithItsOwnSuccess) {
  Harness h;
  h.write_store({p1(), testing::wifi()});
  h.links.phones = {down("en5")};
  const RoutingContext context = h.context();
  std::thread second;
  std::string second_text;
  // Starts the second repair and waits at most 3 seconds for it. Since the second can only finish
  // after the first commits, the wait usually times out and the first then goes on.
  h.before_setter = [&] {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    second = std::thread([&, ended] {
      second_text = text_of(fix_routing(context));
      ended->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(3));
  };
  const std::string first_text = text_of(fix_routing(context));
  second.join();
  EXPECT_EQ(first_text, "Moved iPhone services below the other networks: Wi-Fi, iPhone USB. " +
                            turned_off("iPhone USB"));
  // The first repair had already moved the order by the time the second read it, so the second
  // reports only the flag.
  EXPECT_EQ(second_text, turned_off("iPhone USB"));
  EXPECT_EQ(stored_order(h.paths.preferences_store), (std::vector<std::string>{"W", "P1"}));
  EXPECT_EQ(stored_held_down(h.paths.preferences_store), std::vector<std::string>{});
}

// The stand-in networksetup and the real runner, the authorizer and the private functions.
struct RealSystem {
  Harness h;
  standin::ProcessRunner runner{{{preferences_store_variable, h.paths.preferences_store.string()}}};
  standin::StoreAuthorizer authorizer{h.paths.preferences_store};
  PrivateFunctionLoader loader{standin::load_private_functions};

  RoutingContext context() {
    RoutingContext context = h.context();
    context.paths.networksetup = LQ_NETWORKSETUP;
    context.runner = &runner;
    context.authorizer = &authorizer;
    context.private_functions = &loader;
    // Never root, so the flag change goes through the authorizer.
    context.running_as_root = [] { return false; };
    return context;
  }
};

// The phone sits above Wi-Fi and Ethernet with its flag set, so both repairs are needed.
std::vector<Svc> broken() { return {p1(), testing::wifi(), testing::ethernet()}; }

// The store after a full repair: order W, E, P1 and the phone's flag at 0, with every other key as
// store_value wrote it.
plist::Dictionary repaired() {
  plist::Dictionary root = testing::store_value(broken(), {"W", "E", "P1"});
  *testing::at(root, {"NetworkServices", "P1", "Interface", "DisableUntilNeeded"}) = 0;
  return root;
}

TEST(FixRouting, RepairsThroughTheStandInCommandKeepingUnrelatedKeys) {
  RealSystem system;
  system.h.write_store(broken());
  system.h.links.phones = {down("en5")};
  const auto result = fix_routing(system.context());
  EXPECT_EQ(text_of(result),
            "Moved iPhone services below the other networks: Wi-Fi, Ethernet, iPhone USB. " +
                turned_off("iPhone USB"));
  EXPECT_EQ(testing::read_root(system.h.paths.preferences_store), repaired());
  // A second run on the repaired store changes nothing.
  EXPECT_EQ(text_of(fix_routing(system.context())), nothing_to_fix);
}

TEST(FixRouting, RepairsABinaryStoreAndKeepsItBinary) {
  RealSystem system;
  // Values the XML form cannot carry, in keys the repair never touches.
  plist::Dictionary root = testing::store_value(broken(), {"P1", "W", "E"});
  root.set("LastUpdated", plist::Date{760000000.5});
  *testing::at(root, {"System", "System", "ComputerName"}) = "Quill\x07";
  // Written in binary form, so the repair has to read binary and write binary back.
  testing::write_bytes(system.h.paths.preferences_store, plist::write_binary(root).value());
  system.h.links.phones = {down("en5")};
  const auto result = fix_routing(system.context());
  EXPECT_EQ(text_of(result),
            "Moved iPhone services below the other networks: Wi-Fi, Ethernet, iPhone USB. " +
                turned_off("iPhone USB"));
  // The signature shows the store kept its binary form.
  EXPECT_TRUE(testing::read_bytes(system.h.paths.preferences_store).starts_with("bplist00"));
  plist::Dictionary expected = repaired();
  expected.set("LastUpdated", plist::Date{760000000.5});
  *testing::at(expected, {"System", "System", "ComputerName"}) = "Quill\x07";
  EXPECT_EQ(testing::read_root(system.h.paths.preferences_store), expected);
}

TEST(FixRouting, ConcurrentRepairsLoseNothing) {
  RealSystem system;
  system.h.write_store(broken());
  system.h.links.phones = {down("en5")};
  const RoutingContext context = system.context();
  constexpr int repairs = 4;
  // The latch releases all four threads together, so the repairs overlap as much as possible.
  std::latch start(repairs);
  std::vector<std::string> texts(repairs);
  std::vector<std::thread> threads;
  for (int i = 0; i < repairs; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      texts[static_cast<std::size_t>(i)] = text_of(fix_routing(context));
    });
  }
  for (auto& thread : threads) thread.join();

  // However the threads interleave, the store ends exactly as after a single repair.
  EXPECT_EQ(testing::read_root(system.h.paths.preferences_store), repaired());
  // Each repair reports both changes, only the flag, or nothing, depending on what the others had
  // already done.
  const std::vector<std::string> allowed = {
      "Moved iPhone services below the other networks: Wi-Fi, Ethernet, iPhone USB. " +
          turned_off("iPhone USB"),
      turned_off("iPhone USB"),
      nothing_to_fix,
  };
  for (const std::string& text : texts) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), text), allowed.end()) << text;
  }
}

}  // namespace
}  // namespace lanternquill::platform
