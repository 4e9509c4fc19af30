// The JSON forms of the engine's records: compact writers that never fail, and the two tolerant
// readers (a decision-log line, a control-request line).
#pragma once

#include "os/error.hpp"
#include "state/model.hpp"

#include <string>
#include <string_view>

namespace lanternquill::state {

/// The compact JSON of an event, without a line end.
std::string event_json(const Event& event);

/// The compact JSON of a control reply, without a line end.
std::string response_json(const ControlResponse& response);

/// Reads one decision-log line (white space around the value, a trailing CR included, is
/// accepted). Repeated keys, text that is not UTF-8 and values nested more than 64 deep reject
/// the line. The error text is for diagnosis only; callers never show it.
Result<Event> parse_event(std::string_view line);

/// Reads one control-request line, under the same rules.
Result<ControlRequest> parse_request(std::string_view line);

}  // namespace lanternquill::state
