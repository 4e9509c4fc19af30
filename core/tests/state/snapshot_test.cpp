/*
 * Checks the read-only views built from a State. phone_entries turns each known phone into a row
 * whose status, interface and address come from the first link with its udid, plus local proxy
 * URLs, any listener error and, when a relay host is given, a remote URL. snapshot bundles these
 * rows with the tunnel state, the links of unknown phones and the warnings. Further tests pin the
 * advice text for each PhoneStatus, the upstream chosen for a udid, and the strict IPv4 parser
 * used for resolvers.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace lanternquill::state {
namespace {

using namespace lanternquill::testing;

// Every link built here belongs to udid "A", the single phone that each case names, and none has a
// resolver.
Link link(std::optional<std::string> interface, std::optional<std::string> ipv4, std::optional<BlockReason> blocked) {
  return {"A", std::move(interface), std::move(ipv4), std::nullopt, blocked};
}

TEST(PhoneEntries, StatusAndAddressesFollowTheFirstLinkOfThePhone) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    PhoneStatus status;
    std::optional<std::string> interface;
    std::optional<std::string> ipv4;
  };
  // The rows show a precedence: interface plus address is ready whatever the block reason; an
  // interface alone is connecting; otherwise macLocked or screenCapture wins; anything else, even
  // an address without an interface, is hotspotOff; no link at all is unplugged.
  const Case cases[] = {
      {"no link", {}, PhoneStatus::unplugged, std::nullopt, std::nullopt},
      {"interface and address", {link("en5", "172.20.10.2", std::nullopt)}, PhoneStatus::ready, "en5", "172.20.10.2"},
      {"ready whatever the block reason", {link("en5", "172.20.10.2", BlockReason::linkDown)}, PhoneStatus::ready, "en5",
       "172.20.10.2"},
      {"interface without address", {link("en5", std::nullopt, BlockReason::linkDown)}, PhoneStatus::connecting, "en5",
       std::nullopt},
      {"address without interface", {link(std::nullopt, "172.20.10.2", std::nullopt)}, PhoneStatus::hotspotOff,
       std::nullopt, "172.20.10.2"},
      {"locked Mac", {link(std::nullopt, std::nullopt, BlockReason::macLocked)}, PhoneStatus::macLocked, std::nullopt,
       std::nullopt},
      {"screen capture", {link(std::nullopt, std::nullopt, BlockReason::screenCapture)}, PhoneStatus::screenCapture,
       std::nullopt, std::nullopt},
      {"hotspot off", {link(std::nullopt, std::nullopt, std::nullopt)}, PhoneStatus::hotspotOff, std::nullopt,
       std::nullopt},
      {"only the first link of the udid counts",
       {link(std::nullopt, std::nullopt, BlockReason::macLocked), link("en5", "172.20.10.2", std::nullopt)},
       PhoneStatus::macLocked, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state = with_events({seen("A", "Alice")});
    state.links = c.links;
    const auto rows = phone_entries(state, std::nullopt);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].interface, c.interface);
    EXPECT_EQ(rows[0].ipv4, c.ipv4);
  }
}

TEST(PhoneEntries, UrlsErrorsAndRemoteUrl) {
  State state = with_events({seen("A", "Alice"), seen("B", "Bob")});
  // The error is stored under 7702, the port of the second sighting (ports follow sighting order
  // from 7701), so only the second row may carry it.
  state.listener_errors[7702] = "port 7702 is busy: Address already in use (os error 98)";
  auto rows = phone_entries(state, std::nullopt);
  ASSERT_EQ(rows.size(), 2U);
  // Both local URLs point at loopback and the first phone's port, one with an http scheme and one
  // with socks5h.
  EXPECT_EQ(rows[0].httpURL, "http://127.0.0.1:7701");
  EXPECT_EQ(rows[0].socksURL, "socks5h://127.0.0.1:7701");
  EXPECT_EQ(rows[0].error, std::nullopt);
  EXPECT_EQ(rows[1].error, state.listener_errors[7702]);
  EXPECT_EQ(rows[0].tunnelURL, std::nullopt);

  // With a relay host, the remote URL carries a fixed user name and a password derived from the
  // secret and the udid, and its host is the udid's route label under the relay host.
  rows = phone_entries(state, "relay.example");
  EXPECT_EQ(rows[1].tunnelURL, "https://lanternquill:" + state::phone_password(state.secret, "B") + "@" +
                                   state::route_label(state.secret, "B") + ".relay.example");
}

TEST(Snapshot, RemoteUrlsOnlyWhileSwitchedOnAndOnline) {
  struct Case {
    const char* name;
    std::vector<Event> decisions;
    TunnelStatus tunnel;
    bool urls;
    bool on;
  };
  const TunnelStatus online{TunnelStatus::Online{"relay.example"}};
  // A remote URL needs the last tunnel_set decision to be on and the tunnel to be Online. tunnelOn
  // follows the last decision alone, so it stays true while connecting or failed, and no decision
  // counts as off.
  const Case cases[] = {
      {"no tunnel decision", {}, online, false, false},
      {"online but switched off", {tunnel_set(true), tunnel_set(false)}, online, false, false},
      {"switched on, still connecting", {tunnel_set(true)}, {TunnelStatus::Connecting{}}, false, true},
      {"switched on, failed", {tunnel_set(true)}, {TunnelStatus::Failed{"no"}}, false, true},
      {"switched on and online", {tunnel_set(false), tunnel_set(true)}, online, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state = with_events({seen("A", "Alice")});
    state.events.insert(state.events.end(), c.decisions.begin(), c.decisions.end());
    // The status is set apart from the decisions, so any decision can be paired with any status.
    state.tunnel = c.tunnel;
    const Snapshot view = snapshot(state);
    EXPECT_EQ(view.tunnelOn, c.on);
    EXPECT_EQ(view.tunnel, c.tunnel);
    ASSERT_EQ(view.phones.size(), 1U);
    EXPECT_EQ(view.phones[0].tunnelURL.has_value(), c.urls);
  }
}

TEST(Snapshot, DetectedHoldsTheLinksOfUnknownPhonesInLinkOrder) {
  // K stays known; F was seen and then forgotten, so it counts as unknown again; N is never seen.
  State state = with_events({seen("K", "Kay"), seen("F", "Fred"), forgotten("F")});
  const Link bare{"N", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  state.links = {ready_link("K", "en5", "172.20.10.2"), ready_link("F", "en6", "172.20.10.3"), bare};
  // A phone service placed above the network service yields a warning, so the warnings compared
  // below are not empty.
  state.routing = Routing{{service("iPhone", "en5", true), service("Wi-Fi", "en0", false)}, std::nullopt};
  const Snapshot view = snapshot(state);
  ASSERT_EQ(view.phones.size(), 1U);
  EXPECT_EQ(view.phones[0].udid, "K");
  // K's link is left out because K has a row; the others stay in link order, including a link with
  // nothing set.
  EXPECT_EQ(view.detected, (std::vector<Link>{state.links[1], bare}));
  EXPECT_EQ(view.warnings, state::warnings(state));
  EXPECT_FALSE(view.warnings.empty());

  // A default State gives an empty snapshot with the default tunnel status, switched off.
  const Snapshot fresh = snapshot(State{});
  EXPECT_TRUE(fresh.phones.empty() && fresh.detected.empty() && fresh.warnings.empty());
  EXPECT_EQ(fresh.tunnel, TunnelStatus{});
  EXPECT_FALSE(fresh.tunnelOn);
}

TEST(Advice, EveryStatusHasItsText) {
  // The name is put in wherever the text speaks of the phone; the connecting and macLocked texts
  // do not use it.
  const std::pair<PhoneStatus, const char*> cases[] = {
      {PhoneStatus::ready, "Connections go out through Alice's mobile data."},
      {PhoneStatus::connecting,
       "Personal Hotspot is on and the link is coming up. If it stays like this, macOS keeps iPhone USB off while "
       "Wi-Fi works: use Fix (lanternquill routing --fix)."},
      {PhoneStatus::macLocked,
       "Unlock this Mac once: macOS sets up a new iPhone network link only while the Mac is unlocked. On a Mac "
       "without a screen: sudo scutil --allow-new-interfaces on."},
      {PhoneStatus::screenCapture,
       "Alice's screen is being captured over USB (glassmoth or QuickTime). That USB mode has no hotspot link; it "
       "comes back a few seconds after capture stops."},
      {PhoneStatus::hotspotOff,
       "On Alice, open Settings > Personal Hotspot and turn on Allow Others to Join. Requests fail until then; they "
       "never use Wi-Fi."},
      {PhoneStatus::unplugged, "Plug Alice in with USB. The URLs stay the same."},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(status.advice("Alice"), text);
  }
}

TEST(Upstream, InterfaceAndResolverOnlyWhileReady) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::optional<std::string> interface;
    std::optional<Ipv4Address> resolver;
    std::string advice;
  };
  const std::string ready_advice = "Connections go out through Alice's mobile data.";
  // Interface and resolver are given only while the phone is ready, and the resolver only when it
  // parses as strict dotted-decimal IPv4, so a host name drops the resolver but keeps the
  // interface. The connecting advice ignores the name, so an empty name gives the same text.
  const Case cases[] = {
      {"ready with a resolver",
       {{"A", "en5", "172.20.10.2", "172.20.10.1", std::nullopt}},
       "en5",
       Ipv4Address{{172, 20, 10, 1}},
       ready_advice},
      {"ready with a resolver that is not an address",
       {{"A", "en5", "172.20.10.2", "dns.example", std::nullopt}},
       "en5",
       std::nullopt,
       ready_advice},
      {"connecting: nothing to dial through",
       {{"A", "en5", std::nullopt, "172.20.10.1", BlockReason::linkDown}},
       std::nullopt,
       std::nullopt,
       PhoneStatus(PhoneStatus::connecting).advice("")},
      {"unplugged", {}, std::nullopt, std::nullopt, "Plug Alice in with USB. The URLs stay the same."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state = with_events({seen("A", "Alice")});
    state.links = c.links;
    const Upstream up = upstream(state, "A");
    EXPECT_EQ(up.name, "Alice");
    EXPECT_EQ(up.interface, c.interface);
    EXPECT_EQ(up.resolver, c.resolver);
    EXPECT_EQ(up.advice, c.advice);
  }

  // A udid that was never seen takes the udid itself as its name and gets the unplugged advice.
  const Upstream stranger = upstream(State{}, "never-seen");
  EXPECT_EQ(stranger.name, "never-seen");
  EXPECT_EQ(stranger.advice, "Plug never-seen in with USB. The URLs stay the same.");
}

TEST(Ipv4Address, OnlyStrictDottedDecimal) {
  // Valid means four dot-separated decimal parts from 0 to 255 with no leading zero, sign, space,
  // hex prefix or trailing text; so a lone 0 passes, while 01 and 00 fail.
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},         {"255.255.255.255", true}, {"172.20.10.1", true},   {"256.0.0.1", false},
      {"01.2.3.4", false},       {"1.2.3", false},          {"1.2.3.4.5", false},    {"1.2.3.4 ", false},
      {" 1.2.3.4", false},       {"1..3.4", false},         {"", false},             {"1.2.3.-4", false},
      {"1.2.3.4a", false},       {"0x1.2.3.4", false},      {"1000.2.3.4", false},   {"1.2.3.00", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(Ipv4Address::parse(text).has_value(), valid) << text;
  }
  EXPECT_EQ(Ipv4Address::parse("10.0.200.7"), (Ipv4Address{{10, 0, 200, 7}}));
}

}  // namespace
}  // namespace lanternquill::state
