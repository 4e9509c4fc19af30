#include "tunnel/detail/json.hpp"

namespace lanternquill::tunnel::detail {
namespace {

// True when no array or object of `text` lies deeper than `max_json_depth`, judged on the bytes
// before parsing, so that a hostile text never gets built in memory.
bool shallow(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char byte : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
      }
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > max_json_depth) {
        return false;
      }
    } else if (byte == ']' || byte == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<ordered_json> read_json(std::string_view text) {
  // The parser stops at a NUL byte as if the text ended there; a raw NUL is never JSON.
  if (text.find('\0') != std::string_view::npos || !shallow(text)) {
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
