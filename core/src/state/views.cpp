/*
 * Derives views from the state's event log, links and routing. History::of replays PhoneSeen and
 * PhoneForgotten events into a list of phones in first-seen order, which known_phones, new_phones
 * and warnings each rebuild from the events on every call. known_phones turns a phone's place in
 * that list into its port, and new_phones and warnings match links to present phones by udid.
 * fixed_service_order computes the order that moves phone services below the others.
 */
#include "state/detail/history.hpp"
#include "state/state.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace lanternquill::state {

// A phone keeps the slot of its first sighting for good: a later sighting only renews its name and
// marks it present, forgetting only clears present, and forgetting a udid never seen does nothing.
// Seen A, Seen B, Forgotten A, Seen A gives [A, B], both present, with A still first.
History History::of(const std::vector<Event>& events) {
  History history;
  std::unordered_map<std::string, std::size_t> position;
  for (const Event& event : events) {
    if (const auto* seen = std::get_if<Event::PhoneSeen>(&event.value)) {
      auto [it, inserted] = position.try_emplace(seen->udid, history.phones.size());
      if (inserted) {
        history.phones.push_back({seen->udid, seen->name, true});
      } else {
        history.phones[it->second].name = seen->name;
        history.phones[it->second].present = true;
      }
    } else if (const auto* forgotten = std::get_if<Event::PhoneForgotten>(&event.value)) {
      if (auto it = position.find(forgotten->udid); it != position.end()) {
        history.phones[it->second].present = false;
      }
    }
  }
  return history;
}

// Forgotten phones are not found; the pointer is into phones and lasts only while this History
// lives unchanged.
const History::Phone* History::present(std::string_view udid) const {
  auto it = std::find_if(phones.begin(), phones.end(),
                         [udid](const Phone& phone) { return phone.present && phone.udid == udid; });
  return it == phones.end() ? nullptr : &*it;
}

std::vector<KnownPhone> known_phones(const std::vector<Event>& events) {
  // Ports are handed out once, for ever: past the last 16-bit port a phone gets none rather
  // than a port that wraps onto another phone's.
  constexpr std::size_t port_count = std::numeric_limits<std::uint16_t>::max() - first_port + 1;
  const History history = History::of(events);
  std::vector<KnownPhone> known;
  // The port is first_port plus the slot, so skipping forgotten phones shifts nobody: the third
  // phone ever seen gets first_port + 2 even when the first two are forgotten.
  for (std::size_t i = 0; i < history.phones.size() && i < port_count; ++i) {
    const auto& phone = history.phones[i];
    if (phone.present) {
      known.push_back({phone.udid, phone.name, static_cast<std::uint16_t>(first_port + i)});
    }
  }
  return known;
}

std::vector<Link> new_phones(const State& state) {
  const History history = History::of(state.events);
  std::vector<Link> found;
  for (const Link& link : state.links) {
    // A udid once seen but since forgotten counts as new again.
    const bool nameable = link.interface || link.blocked == BlockReason::macLocked;
    if (nameable && history.present(link.udid) == nullptr) {
      found.push_back(link);
    }
  }
  return found;
}

std::vector<Warning> warnings(const State& state) {
  std::vector<Warning> found;
  if (!state.routing) {
    return found;
  }
  const Routing& routing = *state.routing;
  const History history = History::of(state.events);
  auto phone_name = [&history](const std::string& udid) {
    const auto* phone = history.present(udid);
    return phone != nullptr ? phone->name : std::string(unknown_phone_name);
  };

  // The primary interface is named by the link that uses it; failing that, a phone service on that
  // interface still warns, with the unknown name.
  if (const auto& primary = routing.primaryInterface) {
    auto link = std::find_if(state.links.begin(), state.links.end(),
                             [&](const Link& l) { return l.interface == primary; });
    if (link != state.links.end()) {
      found.push_back({Warning::PhoneIsPrimary{phone_name(link->udid)}});
    } else if (std::any_of(routing.order.begin(), routing.order.end(), [&](const NetworkService& s) {
                 return s.isPhone && s.interface == primary;
               })) {
      found.push_back({Warning::PhoneIsPrimary{std::string(unknown_phone_name)}});
    }
  }

  auto phone = std::find_if(routing.order.begin(), routing.order.end(),
                            [](const NetworkService& s) { return s.isPhone; });
  // Only the first phone service is checked, against the first enabled non-phone service below it:
  // with Wi-Fi, iPhone USB, Ethernet the warning names iPhone USB and Ethernet, unless Ethernet is
  // disabled.
  if (phone != routing.order.end()) {
    auto network = std::find_if(std::next(phone), routing.order.end(),
                                [](const NetworkService& s) { return !s.isPhone && s.enabled; });
    if (network != routing.order.end()) {
      found.push_back({Warning::PhoneAboveNetwork{phone->name, network->name}});
    }
  }

  for (const Link& link : state.links) {
    if (link.blocked != BlockReason::linkDown || !link.interface) {
      continue;
    }
    auto service = std::find_if(routing.order.begin(), routing.order.end(), [&](const NetworkService& s) {
      return s.interface == link.interface && s.disabledUnlessNeeded;
    });
    if (service != routing.order.end()) {
      found.push_back({Warning::PhoneLinkDisabled{service->name, phone_name(link.udid)}});
    }
  }
  return found;
}

// Non-phone services keep their order and the phones follow in theirs: iPhone, Wi-Fi, Ethernet
// becomes Wi-Fi, Ethernet, iPhone. An order that already has that shape gives nothing.
std::optional<std::vector<std::string>> fixed_service_order(const Routing& routing) {
  std::vector<std::string> current;
  std::vector<std::string> wanted;
  std::vector<std::string> phones;
  for (const NetworkService& service : routing.order) {
    current.push_back(service.name);
    (service.isPhone ? phones : wanted).push_back(service.name);
  }
  wanted.insert(wanted.end(), phones.begin(), phones.end());
  if (wanted == current) {
    return std::nullopt;
  }
  return wanted;
}

}  // namespace lanternquill::state
