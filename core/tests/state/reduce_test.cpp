/*
 * Checks that reduce folds one Event into a State: a table pairs a before-state and an event with
 * whether the result differs, and a replay shows which events join the history and which only
 * overwrite their own field. Decisions such as sightings, forgets and tunnel switches are appended
 * even when they repeat. Observations change the state only when they carry a value that differs
 * from the stored one. A last test pins down the equality that the change checks rely on.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace lanternquill::state {
namespace {

using namespace lanternquill::testing;

// One row: the state before, the event fed to reduce, and whether the result must differ from the
// state before.
struct ReduceCase {
  const char* name;
  State before;
  Event event;
  bool changes;
};

State opening() { return State{}; }

State with_error(std::uint16_t port, std::string text) {
  State state;
  state.listener_errors[port] = std::move(text);
  return state;
}

State with_links(std::vector<Link> links) {
  State state;
  state.links = std::move(links);
  return state;
}

TEST(Reduce, ChangesExactlyWhenTheEventCarriesSomethingNew) {
  const Link a{"A", "en5", "172.20.10.2", std::nullopt, std::nullopt};
  const Link b{"B", std::nullopt, std::nullopt, std::nullopt, BlockReason::macLocked};
  // Read off the rows: link order matters, an empty list equals no links at the start, a success
  // for a port without an error changes nothing, and an empty routing differs from no routing at
  // the start.
  const ReduceCase cases[] = {
      {"a repeated phoneSeen is appended again", with_events({seen("A", "N")}), seen("A", "N"), true},
      {"a repeated tunnelSet is appended again", with_events({tunnel_set(true)}), tunnel_set(true), true},
      {"forgetting an unknown udid is appended", opening(), forgotten("never-seen"), true},
      {"the same links in the same order", with_links({a, b}), links_observed({a, b}), false},
      {"the same links in another order", with_links({a, b}), links_observed({b, a}), true},
      {"an empty link list after links", with_links({a}), links_observed({}), true},
      {"an empty link list at the start", opening(), links_observed({}), false},
      {"a success for a port without an entry", opening(), listener_failed(7701, std::nullopt), false},
      {"a failure for a port without an entry", opening(), listener_failed(7701, "busy"), true},
      {"the same failure again", with_error(7701, "busy"), listener_failed(7701, "busy"), false},
      {"another failure text", with_error(7701, "busy"), listener_failed(7701, "gone"), true},
      {"a success clears the entry", with_error(7701, "busy"), listener_failed(7701, std::nullopt), true},
      {"a failure of another port", with_error(7701, "busy"), listener_failed(7702, "busy"), true},
      {"an empty routing at the start", opening(), routing_observed({}), true},
      {"tunnel off at the start", opening(), tunnel_changed({TunnelStatus::Off{}}), false},
      {"tunnel connecting at the start", opening(), tunnel_changed({TunnelStatus::Connecting{}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State after = reduce(c.before, c.event);
    EXPECT_EQ(after != c.before, c.changes);
  }
}

TEST(Reduce, OnlyDecisionsEnterTheHistoryAndOnlyTheirFieldChanges) {
  State state;
  // A marked secret byte that the replay must leave untouched.
  state.secret[0] = 9;
  state = reduce(state, seen("A", "N"));
  state = reduce(state, links_observed({ready_link("A", "en5", "172.20.10.2")}));
  state = reduce(state, routing_observed({{service("Wi-Fi", "en0", false)}, "en0"}));
  state = reduce(state, tunnel_changed({TunnelStatus::Online{"relay.example"}}));
  state = reduce(state, listener_failed(7701, "port 7701 is busy: x"));
  state = reduce(state, tunnel_set(true));

  // Only the sighting and the tunnel decision enter the history, in the order they came.
  EXPECT_EQ(state.events, (std::vector<Event>{seen("A", "N"), tunnel_set(true)}));
  EXPECT_EQ(state.links.size(), 1U);
  ASSERT_TRUE(state.routing);
  EXPECT_EQ(state.routing->primaryInterface, "en0");
  EXPECT_EQ(state.tunnel, (TunnelStatus{TunnelStatus::Online{"relay.example"}}));
  EXPECT_EQ(state.listener_errors.at(7701), "port 7701 is busy: x");
  EXPECT_EQ(state.secret[0], 9);
}

TEST(StateEquality, TheSecretCountsAndAbsentDiffersFromEmpty) {
  State a;
  State b;
  // One changed secret byte is enough to make two States unequal.
  b.secret[31] = 1;
  EXPECT_NE(a, b);

  Link absent{"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Link empty{"A", "", std::nullopt, std::nullopt, std::nullopt};
  // An absent optional field and an empty string are different values.
  EXPECT_NE(absent, empty);
  EXPECT_NE((TunnelStatus{TunnelStatus::Failed{""}}), (TunnelStatus{TunnelStatus::Off{}}));
  EXPECT_NE(seen("A", "N"), forgotten("A"));
}

}  // namespace
}  // namespace lanternquill::state
