#include "state/json.hpp"

namespace lanternquill::state {

std::string event_json(const Event&) { return "{}"; }
std::string response_json(const ControlResponse&) { return "{}"; }
Result<Event> parse_event(std::string_view) { return Error("not yet readable"); }
Result<ControlRequest> parse_request(std::string_view) { return Error("not yet readable"); }

}  // namespace lanternquill::state
