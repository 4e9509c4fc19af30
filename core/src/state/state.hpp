// The state module: the state model, the reducer, the views derived from a state, the status
// snapshot, the per-phone credentials and the JSON forms of the engine's records.
//
// Everything here is a pure function of its arguments: no input or output, no clock, no
// randomness, safe to call from any thread.
#pragma once

#include "state/json.hpp"
#include "state/model.hpp"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::state {

/// The first proxy port; a phone's port is this plus its first-seen position.
inline constexpr std::uint16_t first_port = 7701;

/// The name a warning gives a phone that is not among the known phones.
inline constexpr std::string_view unknown_phone_name = "an iPhone";

/// Applies one event to a state: exactly one field changes. Never fails.
State reduce(State state, Event event);

/// The known phones of a decision history, in first-seen order. A phone whose position would
/// put its port past 65535 is left out (it is still present: see `new_phones`).
std::vector<KnownPhone> known_phones(const std::vector<Event>& events);

/// The current links of phones that are not known yet and can be named now, in link order.
std::vector<Link> new_phones(const State& state);

/// The routing warnings: the primary-interface warning, then the phone-above-network warning,
/// then one warning per held-down link. Empty while no routing has been observed.
std::vector<Warning> warnings(const State& state);

/// `pattern` with each "{}" filled, in order, with the next of `values`, in one pass: a value
/// that holds "{}" itself is shown as it is, never filled again.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

/// The sentence that explains a routing warning, as the tray, the main view and the companion
/// show it.
std::string warning_text(const Warning& warning);

/// The wanted service order (every other service first, then the phone services, each group in
/// its current order), or nothing when the order is already that.
std::optional<std::vector<std::string>> fixed_service_order(const Routing& routing);

/// The label hashed for a phone's proxy password, followed directly by its udid.
inline constexpr std::string_view password_label = "password:";
/// The label hashed for a phone's route label, followed directly by its udid.
inline constexpr std::string_view route_label_prefix = "route:";
inline constexpr std::size_t password_length = 24;
inline constexpr std::size_t route_label_length = 16;

/// HMAC-SHA256 of `label` keyed with `secret`, in lower-case RFC 4648 base32 without padding,
/// cut to `length` characters (the whole text has 52: 51 of full 5-bit groups, then one of the
/// last bit).
std::string derive_credential(const Secret& secret, std::string_view label, std::size_t length);

/// HMAC-SHA256 (RFC 2104) of `message` keyed with `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

/// Lower-case RFC 4648 base32 of `bytes`, without padding characters.
std::string base32_lower(std::string_view bytes);

/// The phone's proxy password and its route label.
std::string phone_password(const Secret& secret, std::string_view udid);
std::string route_label(const Secret& secret, std::string_view udid);

/// Route label -> udid for every known phone, ordered by label.
std::map<std::string, std::string> tunnel_routes(const State& state);

/// The `on` of the last tunnelSet in the history; false when there is none.
bool tunnel_on(const std::vector<Event>& events);

/// The status view of a state.
Snapshot snapshot(const State& state);

/// One row per known phone, in first-seen order. With a relay host name the rows carry their
/// remote proxy URL.
std::vector<PhoneEntry> phone_entries(const State& state, const std::optional<std::string>& relay_host);

/// What a proxy connection for `udid` needs now.
Upstream upstream(const State& state, std::string_view udid);

}  // namespace lanternquill::state
