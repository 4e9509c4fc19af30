/*
 * Checks the views derived from the event history and the observations. known_phones replays
 * sightings and forgets to list phones with their names and ports, and new_phones picks the
 * observed links of phones worth naming. warnings compares links with the network service order,
 * and fixed_service_order computes a reorder that puts phone services last. warning_text and fill
 * render the warnings as text. A port is bound to the first sighting of a udid and survives
 * forgetting, while a name follows the latest sighting.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace lanternquill::state {
namespace {

using namespace lanternquill::testing;

// A history and the known phones expected from it, in port order.
struct KnownCase {
  const char* name;
  std::vector<Event> events;
  std::vector<KnownPhone> known;
};

TEST(KnownPhones, PortsFollowTheFirstSightingForEver) {
  // Ports are given from 7701 in order of first sighting. A forget hides a phone but keeps its
  // port reserved, so B stays on 7702 and A returns to 7701 under its newest name. Forgetting an
  // unknown udid, tunnel decisions and observations take no port, and udids differ by case.
  const KnownCase cases[] = {
      {"a forgotten phone leaves a gap",
       {seen("A", "N1"), seen("B", "N2"), forgotten("A")},
       {{"B", "N2", 7702}}},
      {"seen again, it gets its old port and its new name",
       {seen("A", "N1"), seen("B", "N2"), forgotten("A"), seen("A", "N3")},
       {{"A", "N3", 7701}, {"B", "N2", 7702}}},
      {"a second sighting renames", {seen("A", "N1"), seen("A", "N2")}, {{"A", "N2", 7701}}},
      {"forgetting a never-seen udid takes no port",
       {forgotten("X"), seen("A", "N1")},
       {{"A", "N1", 7701}}},
      {"tunnel decisions are passed over", {tunnel_set(true), tunnel_set(false)}, {}},
      {"observations in the history are passed over",
       {links_observed({ready_link("Z", "en5", "1.2.3.4")}), seen("A", "N1")},
       {{"A", "N1", 7701}}},
      {"udids compare byte for byte", {seen("a", "x"), seen("A", "y")}, {{"a", "x", 7701}, {"A", "y", 7702}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_phones(c.events), c.known);
  }
}

TEST(KnownPhones, APhonePastTheLastPortGetsNoPortButStaysKnown) {
  std::vector<Event> events;
  // Ports run from 7701 to 65535, which is 65535 - 7701 + 1 = 57835 ports, so 57836 phones leave
  // exactly the last one without a port.
  const int phones = 65535 - 7701 + 2;  // one more than there are ports
  for (int i = 0; i < phones; ++i) {
    events.push_back(seen("P" + std::to_string(i), "n"));
  }
  const auto known = known_phones(events);
  // The portless phone is missing from the list; the last listed phone, P57834, holds 65535.
  ASSERT_EQ(known.size(), static_cast<std::size_t>(phones - 1));
  EXPECT_EQ(known.back().port, 65535);
  EXPECT_EQ(known.back().udid, "P" + std::to_string(phones - 2));

  // The last phone has no port, but it is not new: it would be renamed on every pass otherwise.
  // Without a row it is shown among the detected phones.
  State state = with_events(events);
  const std::string last = "P" + std::to_string(phones - 1);
  state.links = {ready_link(last, "en9", "172.20.10.2")};
  EXPECT_TRUE(new_phones(state).empty());
  EXPECT_EQ(state::snapshot(state).detected, state.links);
}

TEST(NewPhones, OnlyNameableLinksOfUnknownPhones) {
  struct Case {
    const char* name;
    Link link;
    bool is_new;
  };
  // A link is new only when its udid is not known and the link can be named: an interface or a Mac
  // lock qualifies, while hotspot off or screen capture does not. A forgotten phone counts as
  // unknown again.
  const Case cases[] = {
      {"an interface", {"A", "en5", std::nullopt, std::nullopt, BlockReason::linkDown}, true},
      {"locked Mac, no interface", {"A", std::nullopt, std::nullopt, std::nullopt, BlockReason::macLocked}, true},
      {"hotspot off", {"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {"screen capture", {"A", std::nullopt, std::nullopt, std::nullopt, BlockReason::screenCapture}, false},
      {"a known phone, ready", ready_link("K", "en6", "172.20.10.3"), false},
      {"a known phone, locked", {"K", std::nullopt, std::nullopt, std::nullopt, BlockReason::macLocked}, false},
      {"a forgotten phone still attached", ready_link("F", "en7", "172.20.10.4"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state = with_events({seen("K", "Kay"), seen("F", "Eff"), forgotten("F")});
    state.links = {c.link};
    EXPECT_EQ(new_phones(state), c.is_new ? std::vector<Link>{c.link} : std::vector<Link>{});
  }

  State state;
  state.links = {ready_link("B", "en6", "1.1.1.1"), ready_link("A", "en5", "1.1.1.2")};
  // With no phone known, every link is new, and the order follows the links rather than the udids.
  EXPECT_EQ(new_phones(state), state.links) << "link order is kept";
}

struct WarningCase {
  const char* name;
  std::vector<Link> links;
  std::optional<Routing> routing;
  std::vector<Warning> warnings;
};

// Builders for each Warning alternative, and for a held-down link that has an interface but no
// address.
Warning primary(std::string name) { return {Warning::PhoneIsPrimary{std::move(name)}}; }
Warning above(std::string phone, std::string network) {
  return {Warning::PhoneAboveNetwork{std::move(phone), std::move(network)}};
}
Warning disabled(std::string service_name, std::string name) {
  return {Warning::PhoneLinkDisabled{std::move(service_name), std::move(name)}};
}
Link down(std::string udid, std::string interface) {
  return {std::move(udid), std::move(interface), std::nullopt, std::nullopt, BlockReason::linkDown};
}

TEST(Warnings, EachRuleAndTheirOrder) {
  const auto wifi = service("Wi-Fi", "en0", false);
  const auto phone = service("iPhone USB", "en7", true);
  // Nothing is warned before routing is known. PhoneIsPrimary fires when the primary interface
  // belongs to a link or a phone service, and names a known phone or else "an iPhone".
  // PhoneAboveNetwork names the highest phone service that sits above an enabled non-phone
  // service; a disabled service below does not count. PhoneLinkDisabled needs a linkDown link and
  // names the first service on that interface whose last flag is set; these warnings follow link
  // order. The three kinds come in that order.
  const WarningCase cases[] = {
      {"no routing observed yet", {ready_link("A", "en7", "172.20.10.2")}, std::nullopt, {}},
      {"a known phone's link is primary", {ready_link("A", "en7", "172.20.10.2")}, Routing{{}, "en7"}, {primary("Alice")}},
      {"an unknown phone's link is primary", {ready_link("U", "en7", "172.20.10.2")}, Routing{{}, "en7"},
       {primary("an iPhone")}},
      {"a forgotten phone's link is primary", {ready_link("F", "en7", "172.20.10.2")}, Routing{{}, "en7"},
       {primary("an iPhone")}},
      {"a phone service without a link is primary", {}, Routing{{phone}, "en7"}, {primary("an iPhone")}},
      {"a non-phone service is primary", {}, Routing{{wifi, phone}, "en0"}, {}},
      {"no link or phone service has the primary", {ready_link("A", "en7", "1.2.3.4")}, Routing{{wifi}, "en9"}, {}},
      {"a phone below the network", {}, Routing{{wifi, phone}, std::nullopt}, {}},
      {"a disabled service below the phone does not count", {},
       Routing{{phone, service("Ethernet", "en1", false, false), wifi}, std::nullopt}, {above("iPhone USB", "Wi-Fi")}},
      {"only the highest phone service is named", {},
       Routing{{service("P1", "en7", true), service("P2", "en8", true), wifi}, std::nullopt}, {above("P1", "Wi-Fi")}},
      {"only disabled services below the phone", {},
       Routing{{phone, service("Ethernet", "en1", false, false)}, std::nullopt}, {}},
      {"two held-down links, in link order",
       {down("U", "en8"), down("A", "en7")},
       Routing{{service("P7", "en7", true, true, true), service("P8", "en8", true, true, true)}, std::nullopt},
       {disabled("P8", "an iPhone"), disabled("P7", "Alice")}},
      {"a held-down link whose service lacks the flag", {down("A", "en7")}, Routing{{phone}, std::nullopt}, {}},
      {"a link that is not held down", {ready_link("A", "en7", "1.2.3.4")},
       Routing{{service("P7", "en7", true, true, true)}, std::nullopt}, {}},
      {"the flag is found on the first matching service",
       {down("A", "en7")},
       Routing{{service("P7a", "en7", true, true, false), service("P7b", "en7", true, true, true)}, std::nullopt},
       {disabled("P7b", "Alice")}},
      {"all three, in their order",
       {down("A", "en7")},
       Routing{{service("P7", "en7", true, true, true), wifi}, "en7"},
       {primary("Alice"), above("P7", "Wi-Fi"), disabled("P7", "Alice")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares this history: A has a name, while F is forgotten, so F's links are treated
    // as those of an unknown phone.
    State state = with_events({seen("A", "Alice"), seen("F", "Fred"), forgotten("F")});
    state.links = c.links;
    state.routing = c.routing;
    EXPECT_EQ(warnings(state), c.warnings);
  }
}

TEST(FixedServiceOrder, MovesOnlyThePhoneServicesDown) {
  struct Case {
    const char* name;
    std::vector<NetworkService> order;
    std::optional<std::vector<std::string>> wanted;
  };
  const auto w = service("W", "en0", false);
  const auto e = service("E", "en1", false, false);
  const auto p = service("P", "en7", true);
  const auto p1 = service("P1", "en7", true);
  const auto p2 = service("P2", "en8", true);
  // The fix lists the non-phone services first and then the phone services, each group keeping its
  // order. It returns nullopt when that would change nothing, as for an empty list or for phone
  // services only. A disabled service moves like an enabled one.
  const Case cases[] = {
      {"already right", {w, e, p}, std::nullopt},
      {"phones move down, each group keeps its order", {p1, w, p2, e}, std::vector<std::string>{"W", "E", "P1", "P2"}},
      {"an empty order", {}, std::nullopt},
      {"only phone services", {p1, p2}, std::nullopt},
      {"a disabled service still counts", {p, e}, std::vector<std::string>{"E", "P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixed_service_order(Routing{c.order, std::nullopt}), c.wanted);
  }
}

TEST(WarningText, FillsEachPlaceholderInOrderWithTheWarningsFields) {
  struct Case {
    Warning warning;
    std::string text;
  };
  // The placeholders are filled in one pass with the warning's fields in order. A field that
  // contains {} is inserted as it is and not scanned again, and an empty field leaves nothing
  // behind.
  const Case cases[] = {
      {Warning{Warning::PhoneIsPrimary{"iPhone USB"}},
       "All traffic of this Mac goes through iPhone USB, not only the proxies. Move iPhone services below Wi-Fi and "
       "Ethernet."},
      {Warning{Warning::PhoneAboveNetwork{"iPhone USB", "Wi-Fi"}},
       "iPhone USB is above Wi-Fi in the network service order, so macOS can send all traffic through an iPhone."},
      {Warning{Warning::PhoneLinkDisabled{"iPhone USB 2", "Anna's iPhone"}},
       "macOS keeps iPhone USB 2 off while Wi-Fi works (\"Disable unless needed\"), so Anna's iPhone has no proxy "
       "link. Fix turns that off; it asks for an administrator password."},
      // A field that itself reads "{}" is shown as it is, never filled again.
      {Warning{Warning::PhoneAboveNetwork{"USB {}", "Wi-Fi"}},
       "USB {} is above Wi-Fi in the network service order, so macOS can send all traffic through an iPhone."},
      {Warning{Warning::PhoneLinkDisabled{"", "{}"}},
       "macOS keeps  off while Wi-Fi works (\"Disable unless needed\"), so {} has no proxy link. Fix turns that off; "
       "it asks for an administrator password."},
      {Warning{Warning::PhoneLinkDisabled{"{}{}", "Ann"}},
       "macOS keeps {}{} off while Wi-Fi works (\"Disable unless needed\"), so Ann has no proxy link. Fix turns that "
       "off; it asks for an administrator password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(warning_text(c.warning), c.text);
  }
}

TEST(Fill, FillsInOnePassAndLeavesWhatHasNoValue) {
  // Each {} is replaced left to right by the next value. An inserted {} is not filled again, a
  // placeholder with no value left stays as it is, an empty value removes its placeholder, and
  // extra values are ignored.
  EXPECT_EQ(fill("{} and {}", {"{}", "b"}), "{} and b");
  EXPECT_EQ(fill("{} and {}", {"a"}), "a and {}");
  EXPECT_EQ(fill("none", {"a"}), "none");
  EXPECT_EQ(fill("{}{}", {"", "x"}), "x");
}

}  // namespace
}  // namespace lanternquill::state
