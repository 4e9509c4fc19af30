/*
 * Derives the views of a state: each known phone's status from its current link, the snapshot's
 * phone rows with local and remote proxy URLs, the links of unknown phones, and the upstream a
 * proxy connection dials through, whose advice text comes from that same status.
 */
#include "state/state.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace lanternquill {

// Phone-specific messages splice the name between two fixed parts; the switch covers every
// enumerator, so the empty return is reached only for a value outside the enum.
std::string PhoneStatus::advice(std::string_view name) const {
  auto fill = [name](std::string_view before, std::string_view after) {
    return std::string(before).append(name).append(after);
  };
  switch (value_) {
    case ready:
      return fill("Connections go out through ", "'s mobile data.");
    case connecting:
      return "Personal Hotspot is on and the link is coming up. If it stays like this, macOS keeps "
             "iPhone USB off while Wi-Fi works: use Fix (lanternquill routing --fix).";
    case macLocked:
      return "Unlock this Mac once: macOS sets up a new iPhone network link only while the Mac is "
             "unlocked. On a Mac without a screen: sudo scutil --allow-new-interfaces on.";
    case screenCapture:
      return fill("", "'s screen is being captured over USB (glassmoth or QuickTime). That USB mode has "
                      "no hotspot link; it comes back a few seconds after capture stops.");
    case hotspotOff:
      return fill("On ", ", open Settings > Personal Hotspot and turn on Allow Others to Join. Requests "
                         "fail until then; they never use Wi-Fi.");
    case unplugged:
      return fill("Plug ", " in with USB. The URLs stay the same.");
  }
  return {};
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  if (text.size() > 15) {
    return std::nullopt;
  }
  Ipv4Address address;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    // find_first_not_of gives npos when only digits remain; min turns that into the remaining
    // length.
    const auto digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) {
      return std::nullopt;
    }
    address.octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return address;
}

namespace {

const Link* link_of(const State& state, std::string_view udid) {
  auto it = std::find_if(state.links.begin(), state.links.end(),
                         [udid](const Link& link) { return link.udid == udid; });
  return it == state.links.end() ? nullptr : &*it;
}

// A link with both an interface and an address is ready whatever its block reason; a link lacking
// them with no block reason is read as the phone's hotspot being off.
PhoneStatus status_of(const Link* link) {
  if (link == nullptr) {
    return PhoneStatus::unplugged;
  }
  if (link->interface && link->ipv4) {
    return PhoneStatus::ready;
  }
  if (!link->blocked) {
    return PhoneStatus::hotspotOff;
  }
  switch (*link->blocked) {
    case BlockReason::linkDown:
      return PhoneStatus::connecting;
    case BlockReason::macLocked:
      return PhoneStatus::macLocked;
    case BlockReason::screenCapture:
      return PhoneStatus::screenCapture;
  }
  return PhoneStatus::hotspotOff;
}

}  // namespace

namespace state {

bool tunnel_on(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* set = std::get_if<Event::TunnelSet>(&it->value)) {
      return set->on;
    }
  }
  return false;
}

std::vector<PhoneEntry> phone_entries(const State& state, const std::optional<std::string>& relay_host) {
  std::vector<PhoneEntry> rows;
  // Phones are taken by reference from the temporary list so their udid and name can be moved into
  // the row once the lookups that use them are done.
  for (KnownPhone& phone : known_phones(state.events)) {
    const Link* link = link_of(state, phone.udid);
    PhoneEntry row;
    row.status = status_of(link);
    if (link != nullptr) {
      row.interface = link->interface;
      row.ipv4 = link->ipv4;
    }
    const std::string port = std::to_string(phone.port);
    row.httpURL = "http://127.0.0.1:" + port;
    row.socksURL = "socks5h://127.0.0.1:" + port;
    if (relay_host) {
      // The remote URL carries the phone's derived password as its user part and its route label
      // as a subdomain of the relay host.
      row.tunnelURL = "https://lanternquill:" + state::phone_password(state.secret, phone.udid) + "@" +
                      state::route_label(state.secret, phone.udid) + "." + *relay_host;
    }
    if (auto error = state.listener_errors.find(phone.port); error != state.listener_errors.end()) {
      row.error = error->second;
    }
    row.udid = std::move(phone.udid);
    row.name = std::move(phone.name);
    row.port = phone.port;
    rows.push_back(std::move(row));
  }
  return rows;
}

Snapshot snapshot(const State& state) {
  Snapshot view;
  view.tunnelOn = state::tunnel_on(state.events);
  std::optional<std::string> relay_host;
  // The relay host is passed on only while remote access is on and the relay is online, so rows
  // get no tunnel URL otherwise.
  if (const auto* online = std::get_if<TunnelStatus::Online>(&state.tunnel.value); online && view.tunnelOn) {
    relay_host = online->hostname;
  }
  view.phones = phone_entries(state, relay_host);

  std::unordered_set<std::string_view> known;
  for (const PhoneEntry& row : view.phones) {
    known.insert(row.udid);
  }
  // Links whose udid matches no row, whether never named or forgotten, become the detected list,
  // in link order.
  for (const Link& link : state.links) {
    if (!known.contains(link.udid)) {
      view.detected.push_back(link);
    }
  }
  view.warnings = state::warnings(state);
  view.tunnel = state.tunnel;
  return view;
}

Upstream upstream(const State& state, std::string_view udid) {
  Upstream result;
  const auto known = state::known_phones(state.events);
  auto phone = std::find_if(known.begin(), known.end(), [udid](const KnownPhone& p) { return p.udid == udid; });
  // A udid not among the known phones is named by the udid itself.
  result.name = phone != known.end() ? phone->name : std::string(udid);

  const Link* link = link_of(state, udid);
  const PhoneStatus status = status_of(link);
  // Only a ready status guarantees the link exists with an interface; a resolver text that is not
  // valid dotted-decimal leaves the resolver absent.
  if (status == PhoneStatus::ready) {
    result.interface = link->interface;
    if (link->resolver) {
      result.resolver = Ipv4Address::parse(*link->resolver);
    }
  }
  result.advice = status.advice(result.name);
  return result;
}

}  // namespace state
}  // namespace lanternquill
