#include "tunnel/detail/json.hpp"

#include "state/json.hpp"

namespace lanternquill::tunnel::detail {

std::optional<ordered_json> read_json(std::string_view text) {
  // The parser stops at a NUL byte as if the text ended there; a raw NUL is never JSON.
  if (text.find('\0') != std::string_view::npos || !state::within_json_depth(text)) {
    return std::nullopt;
  }
  auto value = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> text_at(const ordered_json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace lanternquill::tunnel::detail
