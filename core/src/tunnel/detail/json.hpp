// Reading the JSON texts of the relay's replies and of the tunnel folder's files (they are written
// with `state::compact_json`).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::tunnel::detail {

using ordered_json = nlohmann::ordered_json;

/// The one JSON value of `text` (white space around it allowed), or nothing when the text is
/// not JSON (a NUL byte anywhere included) or is nested deeper than `state::max_json_depth`.
std::optional<ordered_json> read_json(std::string_view text);

/// The text under `key` of `object` when `object` is an object and the value a JSON string.
std::optional<std::string> text_at(const ordered_json& object, const char* key);

}  // namespace lanternquill::tunnel::detail
