// Reading the JSON texts of the relay's replies and of the tunnel folder's files.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::tunnel::detail {

using ordered_json = nlohmann::ordered_json;

/// Values nested deeper than this are refused: copying and writing a value recurse.
inline constexpr int max_json_depth = 64;

/// The one JSON value of `text` (white space around it allowed), or nothing when the text is
/// not JSON (a NUL byte anywhere included) or is nested deeper than `max_json_depth`.
std::optional<ordered_json> read_json(std::string_view text);

/// `value` as compact JSON text; bytes of its strings that are not UTF-8 become U+FFFD, so the
/// text is always valid JSON.
std::string compact_json(const ordered_json& value);

/// The text under `key` of `object` when `object` is an object and the value a JSON string.
std::optional<std::string> text_at(const ordered_json& object, const char* key);

}  // namespace lanternquill::tunnel::detail
