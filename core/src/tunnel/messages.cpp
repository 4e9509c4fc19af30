// The relay's WebSocket messages. Writers build an ordered_json in the key order of the protocol
// and dump it compactly. The reader checks the JSON structure itself and leaves each string and
// number to nlohmann: nlohmann refuses a whole text for one number that overflows a double,
// where a relay message must still be read, with that number as large as it can be.
#include "tunnel/detail/messages.hpp"

#include "state/json.hpp"
#include "tunnel/detail/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace lanternquill::tunnel {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;
using Duration = RelayMessage::Duration;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One member of the top-level object: its key, its value's text, and the value itself when it
// is a string.
struct Member {
  std::string key;
  std::string_view value;
  std::optional<std::string> text;
};

// A strict reader of JSON structure (RFC 8259) over one text. Strings are checked and decoded by
// nlohmann (escapes, control characters, UTF-8); numbers are checked against the grammar only,
// so they may be of any size. Containers nest to any depth without recursion.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The members of the text's top-level object, in order; nothing when the text is not JSON or
  // its top level is not an object.
  std::optional<std::vector<Member>> object() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;  // a byte order mark, skipped as nlohmann's reader does
    }
    skip_space();
    if (!take('{')) {
      return std::nullopt;
    }
    std::vector<Member> members;
    skip_space();
    if (!take('}')) {
      do {
        Member member;
        skip_space();
        if (!string(&member.key)) {
          return std::nullopt;
        }
        skip_space();
        if (!take(':')) {
          return std::nullopt;
        }
        skip_space();
        const std::size_t start = pos_;
        const bool read = at('"') ? string(&member.text.emplace()) : value();
        if (!read) {
          return std::nullopt;
        }
        member.value = text_.substr(start, pos_ - start);
        members.push_back(std::move(member));
        skip_space();
      } while (take(','));
      if (!take('}')) {
        return std::nullopt;
      }
    }
    skip_space();
    if (pos_ != text_.size()) {
      return std::nullopt;
    }
    return members;
  }

 private:
  [[nodiscard]] bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool take(char c) {
    if (!at(c)) {
      return false;
    }
    ++pos_;
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      ++pos_;
    }
  }

  // One value of any kind, nested containers included.
  bool value() {
    std::vector<char> open;  // the closing brackets of the containers entered, innermost last
    for (;;) {
      skip_space();
      if (at('{') || at('[')) {
        const char close = text_[pos_++] == '{' ? '}' : ']';
        skip_space();
        if (!take(close)) {
          open.push_back(close);
          if (close == '}' && !member_key()) {
            return false;
          }
          continue;  // the container's first value
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, or go on to the next value of the container.
      for (;;) {
        if (open.empty()) {
          return true;
        }
        skip_space();
        if (take(',')) {
          if (open.back() == '}' && !member_key()) {
            return false;
          }
          break;
        }
        if (!take(open.back())) {
          return false;
        }
        open.pop_back();
      }
    }
  }

  // A key and its colon inside a nested object.
  bool member_key() {
    skip_space();
    if (!string(nullptr)) {
      return false;
    }
    skip_space();
    return take(':');
  }

  bool scalar() {
    if (at('"')) {
      return string(nullptr);
    }
    if (at('-') || (pos_ < text_.size() && is_digit(text_[pos_]))) {
      return number();
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  // A string token; `decoded` (when given) receives its value.
  bool string(std::string* decoded) {
    if (!at('"')) {
      return false;
    }
    const std::size_t start = pos_++;
    bool plain = true;  // printable ASCII without escapes: the token's inside is its value
    for (;;) {
      if (pos_ >= text_.size()) {
        return false;
      }
      const char c = text_[pos_++];
      if (c == '"') {
        break;
      }
      if (c == '\\') {
        plain = false;
        ++pos_;  // the escaped character; nlohmann checks the escape below
      } else if (c < 0x20 || c > 0x7e) {
        plain = false;
      }
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (plain) {
      if (decoded != nullptr) {
        decoded->assign(token.substr(1, token.size() - 2));
      }
      return true;
    }
    json parsed = json::parse(token, nullptr, false);
    if (!parsed.is_string()) {
      return false;
    }
    if (decoded != nullptr) {
      *decoded = std::move(parsed.get_ref<std::string&>());
    }
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number() {
    take('-');
    if (!digits(true)) {
      return false;
    }
    if (take('.') && !digits(false)) {
      return false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) {
        take('-');
      }
      if (!digits(false)) {
        return false;
      }
    }
    return true;
  }

  // One or more digits; as an integer part, "0" alone or digits without a leading zero.
  bool digits(bool integer_part) {
    const std::size_t start = pos_;
    if (integer_part && take('0')) {
      return true;
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The value of `key`; the last one counts when a key repeats, as with nlohmann's reader.
const Member* find(const std::vector<Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<std::string> text_of(const Member* member) {
  if (member == nullptr || !member->text) {
    return std::nullopt;
  }
  return member->text;
}

// A JSON number of any size; one beyond a double's range reads as an infinity of its sign.
std::optional<double> number_of(const Member* member) {
  if (member == nullptr || member->value.empty()) {
    return std::nullopt;
  }
  const char first = member->value.front();
  if (first != '-' && !is_digit(first)) {
    return std::nullopt;
  }
  const json parsed = json::parse(member->value, nullptr, false);
  if (parsed.is_number()) {
    return parsed.get<double>();
  }
  // A checked number that nlohmann refuses has overflowed.
  return first == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// The low 32 bits of a JSON integer in 0..2^64-1; 0 for anything else.
std::uint32_t conn_of(const Member* member) {
  if (member == nullptr) {
    return 0;
  }
  const std::string_view value = member->value;
  std::uint64_t conn = 0;
  const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), conn);
  if (failed != std::errc() || end != value.data() + value.size()) {
    return 0;  // negative, fractional, out of range or not a number
  }
  return static_cast<std::uint32_t>(conn & 0xffffffffU);
}

// `ms` milliseconds (or `default_ms` when it is not a number), at least `floor` and at most
// `longest_relay_period`.
Duration period_of(std::optional<double> ms, double default_ms, Duration floor) {
  using Exact = std::chrono::duration<double, Duration::period>;
  const Exact asked = std::chrono::duration<double, std::milli>(ms.value_or(default_ms));
  if (!(asked > Exact(floor))) {
    return floor;
  }
  const Duration longest = longest_relay_period;
  if (asked >= Exact(longest)) {
    return longest;
  }
  return std::chrono::round<Duration>(asked);
}

// A checked JSON value's text without the white space between its tokens.
std::string compact(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_string = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += value[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (!is_space(c)) {
      out += c;
    }
  }
  return out;
}

ordered_json with_type(const char* type) {
  ordered_json message = ordered_json::object();
  message["type"] = type;
  return message;
}

}  // namespace

RelayMessage read_relay_message(std::string_view text) {
  using namespace std::chrono_literals;
  const std::vector<Member> members = Scanner(text).object().value_or(std::vector<Member>{});
  std::string type = text_of(find(members, "type")).value_or("");
  if (type == "attached") {
    return {RelayMessage::Attached{period_of(number_of(find(members, "heartbeat_ms")), 15000, 1s),
                                   period_of(number_of(find(members, "idle_timeout_ms")), 45000, 5s)}};
  }
  if (type == "attach_error") {
    return {RelayMessage::AttachError{text_of(find(members, "code")).value_or("unknown")}};
  }
  if (type == "open") {
    return {RelayMessage::Open{conn_of(find(members, "conn")), text_of(find(members, "sni")).value_or("")}};
  }
  if (type == "end") {
    return {RelayMessage::End{conn_of(find(members, "conn"))}};
  }
  if (type == "reset") {
    return {RelayMessage::Reset{conn_of(find(members, "conn"))}};
  }
  if (type == "drain") {
    return {RelayMessage::Drain{text_of(find(members, "reason")).value_or("")}};
  }
  if (type == "ping") {
    const Member* time_sent = find(members, "time_sent");
    return {RelayMessage::Ping{time_sent == nullptr ? "null" : compact(time_sent->value)}};
  }
  return {RelayMessage::Other{std::move(type)}};
}

std::string attach_message(std::string_view token, std::string_view route) {
  ordered_json message = with_type("attach");
  message["token"] = std::string(token);
  message["transport"] = "ws";
  message["routes"] = ordered_json::array({std::string(route)});
  ordered_json client = ordered_json::object();
  client["version"] = "lanternquill";
  client["max_conns"] = 256;
  message["client"] = std::move(client);
  return state::compact_json(message);
}

std::string ping_message(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  ordered_json message = with_type("ping");
  message["time_sent"] = since < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(since);
  return state::compact_json(message);
}

std::string pong_message(const RelayMessage::Ping& ping) {
  // Spliced as text: the relay's value goes back as it came, even a number no double holds.
  return R"({"type":"pong","time_sent":)" + ping.time_sent + "}";
}

std::string end_message(std::uint32_t conn) {
  ordered_json message = with_type("end");
  message["conn"] = conn;
  return state::compact_json(message);
}

std::string reset_message(std::uint32_t conn, ResetCode code) {
  ordered_json message = with_type("reset");
  message["conn"] = conn;
  message["code"] = code == ResetCode::unknown_route ? "unknown_route" : "upstream_io_error";
  return state::compact_json(message);
}

std::string binary_frame(std::uint32_t conn, std::string_view payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>((conn >> shift) & 0xffU)));
  }
  frame.append(payload);
  return frame;
}

std::optional<BinaryFrame> read_binary_frame(std::string_view frame) {
  if (frame.size() < 4) {
    return std::nullopt;
  }
  std::uint32_t conn = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    conn = (conn << 8) | static_cast<unsigned char>(frame[i]);
  }
  return BinaryFrame{conn, frame.substr(4)};
}

}  // namespace lanternquill::tunnel
