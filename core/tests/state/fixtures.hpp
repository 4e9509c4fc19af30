// Small builders for state-module tests.
#pragma once

#include "state/state.hpp"

#include <string>

namespace lanternquill::testing {

// Each builder brace-initializes one payload type into an Event; strings come in by value and are
// moved in, so callers can pass temporaries without an extra copy.
inline Event seen(std::string udid, std::string name) { return {Event::PhoneSeen{std::move(udid), std::move(name)}}; }
inline Event forgotten(std::string udid) { return {Event::PhoneForgotten{std::move(udid)}}; }
inline Event tunnel_set(bool on) { return {Event::TunnelSet{on}}; }
inline Event links_observed(std::vector<Link> links) { return {Event::LinksObserved{std::move(links)}}; }
inline Event routing_observed(Routing routing) { return {Event::RoutingObserved{std::move(routing)}}; }
inline Event tunnel_changed(TunnelStatus status) { return {Event::TunnelChanged{std::move(status)}}; }
inline Event listener_failed(std::uint16_t port, std::optional<std::string> error) {
  return {Event::ListenerFailed{port, std::move(error)}};
}

// Fields follow the order udid, interface, ipv4, resolver, blocked, so this link has no resolver
// and no block reason.
inline Link ready_link(std::string udid, std::string interface, std::string ipv4) {
  return {std::move(udid), std::move(interface), std::move(ipv4), std::nullopt, std::nullopt};
}

// enabled defaults to true and disabledUnlessNeeded to false, the same value a read routing
// service gets when that key is absent.
inline NetworkService service(std::string name, std::optional<std::string> interface, bool is_phone,
                              bool enabled = true, bool disabled_unless_needed = false) {
  return {std::move(name), std::move(interface), is_phone, enabled, disabled_unless_needed};
}

// Only the event list is set; every other State member keeps its default.
inline State with_events(std::vector<Event> events) {
  State state;
  state.events = std::move(events);
  return state;
}

}  // namespace lanternquill::testing
