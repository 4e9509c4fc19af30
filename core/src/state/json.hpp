// The JSON forms of the engine's records: compact writers that never fail (but for a request's,
// which refuses text that is not UTF-8), and the tolerant readers (a decision-log line, a
// control-request line, a routing warning); and the compact writer and nesting bound that every
// JSON text of the program shares.
#pragma once

#include "os/error.hpp"
#include "state/model.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace lanternquill::state {

/// Values nested deeper than this are refused by every reader of outside JSON: copying,
/// comparing and writing a value recurse.
inline constexpr int max_json_depth = 64;

/// True when no array or object of `text` lies deeper than `max_json_depth`, judged on the bytes
/// before parsing, so that a hostile text never gets built in memory.
bool within_json_depth(std::string_view text);

/// `value` as compact JSON text, non-ASCII as UTF-8; bytes of its strings that are not UTF-8
/// become U+FFFD, so the text is always valid JSON. Never throws.
std::string compact_json(const nlohmann::ordered_json& value);

/// The compact JSON of an event, without a line end.
std::string event_json(const Event& event);

/// The compact JSON of a control reply, without a line end.
std::string response_json(const ControlResponse& response);

/// The compact JSON of a control request, without a line end, as the engine reads it; fails
/// when a text of it is not UTF-8 (JSON cannot carry it, and a replaced byte would ask for
/// something else).
Result<std::string> request_json(const ControlRequest& request);

/// Reads one decision-log line (white space around the value, a trailing CR included, is
/// accepted). Repeated keys, text that is not UTF-8 and values nested more than 64 deep reject
/// the line. The error text is for diagnosis only; callers never show it.
Result<Event> parse_event(std::string_view line);

/// Reads one control-request line, under the same rules.
Result<ControlRequest> parse_request(std::string_view line);

/// Reads one routing warning (an entry of a snapshot's "warnings"), under the same rules.
Result<Warning> parse_warning(std::string_view text);

}  // namespace lanternquill::state
