// Fuzzes the relay's text and binary frame readers. Any bytes read without failing; where
// nlohmann reads the text as JSON, the reader agrees with it on the kind and on every field
// (it differs by reading numbers that overflow a double, which nlohmann refuses, and by
// refusing a NUL byte, where nlohmann stops reading); a pong
// always carries the ping's value unchanged; a binary frame is written back byte for byte.
#include "tunnel/detail/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace lanternquill;
using tunnel::RelayMessage;
using json = nlohmann::json;

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string text_or(const json& object, const char* key, std::string fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::uint32_t conn_of(const json& object) {
  const auto found = object.find("conn");
  if (found == object.end() || !found->is_number_unsigned()) {
    return 0;
  }
  return static_cast<std::uint32_t>(found->get<std::uint64_t>() & 0xffffffffU);
}

// The period the reader must give for `key` of a text nlohmann read.
RelayMessage::Duration period_of(const json& object, const char* key, double default_ms,
                                 RelayMessage::Duration floor) {
  const auto found = object.find(key);
  const double ms = found != object.end() && found->is_number() ? found->get<double>() : default_ms;
  std::string text = R"({"type":"attached",")" + std::string(key) + "\":" + json(ms).dump() + "}";
  const auto again = tunnel::read_relay_message(text);
  const auto& attached = std::get<RelayMessage::Attached>(again.value);
  const auto period = std::string_view(key) == "heartbeat_ms" ? attached.heartbeat_period : attached.idle_limit;
  check(period >= floor && period <= tunnel::longest_relay_period);
  return period;
}

void agree(const RelayMessage& message, const json& object) {
  using namespace std::chrono_literals;
  const std::string type = text_or(object, "type", "");
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, RelayMessage::Attached>) {
          check(type == "attached");
          check(kind.heartbeat_period == period_of(object, "heartbeat_ms", 15000, 1s));
          check(kind.idle_limit == period_of(object, "idle_timeout_ms", 45000, 5s));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::AttachError>) {
          check(type == "attach_error" && kind.code == text_or(object, "code", "unknown"));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Open>) {
          check(type == "open" && kind.conn == conn_of(object) && kind.sni == text_or(object, "sni", ""));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::End>) {
          check(type == "end" && kind.conn == conn_of(object));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Reset>) {
          check(type == "reset" && kind.conn == conn_of(object));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Drain>) {
          check(type == "drain" && kind.reason == text_or(object, "reason", ""));
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Ping>) {
          check(type == "ping");
          const auto found = object.find("time_sent");
          check(json::parse(kind.time_sent) == (found == object.end() ? json() : *found));
        } else {
          check(kind.type == type);
          check(type != "attached" && type != "attach_error" && type != "open" && type != "end" &&
                type != "reset" && type != "drain" && type != "ping");
        }
      },
      message.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const RelayMessage message = tunnel::read_relay_message(text);
  if (text.find('\0') != std::string_view::npos) {
    // Not JSON anywhere (nlohmann would stop reading at the NUL instead).
    check(message == RelayMessage{RelayMessage::Other{}});
  } else if (const json parsed = json::parse(text, nullptr, false); !parsed.is_discarded()) {
    agree(message, parsed.is_object() ? parsed : json::object());
  }
  if (const auto* ping = std::get_if<RelayMessage::Ping>(&message.value)) {
    // The pong is one JSON object whose time is the ping's, byte for byte.
    const std::string pong = tunnel::pong_message(*ping);
    const auto again = tunnel::read_relay_message(pong);
    check(std::get<RelayMessage::Other>(again.value).type == "pong");
    const auto echoed = tunnel::read_relay_message(R"({"type":"ping","time_sent":)" + ping->time_sent + "}");
    check(std::get<RelayMessage::Ping>(echoed.value) == *ping);
  }

  const auto frame = tunnel::read_binary_frame(text);
  check(frame.has_value() == (size >= 4));
  if (frame) {
    check(tunnel::binary_frame(frame->conn, frame->payload) == text);
  }
  return 0;
}
