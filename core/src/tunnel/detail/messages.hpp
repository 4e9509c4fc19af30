// The relay's WebSocket messages: the control messages the Mac writes (compact JSON, keys in a
// fixed order), the tolerant reader of the relay's control messages, and the binary frames that
// carry one relayed connection's bytes in both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lanternquill::tunnel {

/// Why the Mac resets one relayed connection.
enum class ResetCode : std::uint8_t {
  unknown_route,      // "open" named a server name that this route does not serve
  upstream_io_error,  // the Mac failed to deliver or carry the connection's bytes
};

/// The longest ping period or idle limit a relay can ask for: about ten years, far beyond any
/// real setting, and small enough that adding it to any clock reading cannot overflow.
inline constexpr std::chrono::hours longest_relay_period{24 * 365 * 10};

/// One control message from the relay, read by `read_relay_message`.
struct RelayMessage {
  using Duration = std::chrono::steady_clock::duration;

  /// The route is attached. The periods are already floored and clamped.
  struct Attached {
    Duration heartbeat_period;  // "heartbeat_ms" / 1000 s, at least 1 s (default 15 s)
    Duration idle_limit;        // "idle_timeout_ms" / 1000 s, at least 5 s (default 45 s)
    bool operator==(const Attached&) const = default;
  };
  /// The relay refused the attach.
  struct AttachError {
    std::string code;  // "unknown" when the relay gave none
    bool operator==(const AttachError&) const = default;
  };
  /// A remote client connected for a server name.
  struct Open {
    std::uint32_t conn = 0;
    std::string sni;  // as sent (not lower-cased); empty when missing
    bool operator==(const Open&) const = default;
  };
  /// The remote client will send no more data on the connection.
  struct End {
    std::uint32_t conn = 0;
    bool operator==(const End&) const = default;
  };
  /// The relay dropped the connection.
  struct Reset {
    std::uint32_t conn = 0;
    bool operator==(const Reset&) const = default;
  };
  /// The relay is restarting.
  struct Drain {
    std::string reason;  // empty when missing
    bool operator==(const Drain&) const = default;
  };
  /// The relay asks for a pong.
  struct Ping {
    std::string time_sent = "null";  // the relay's "time_sent" as compact JSON text, "null" when missing
    bool operator==(const Ping&) const = default;
  };
  /// Any other kind (also "pong", and texts that are not a JSON object): ignored.
  struct Other {
    std::string type;  // the "type" text; empty when there is none
    bool operator==(const Other&) const = default;
  };

  std::variant<Attached, AttachError, Open, End, Reset, Drain, Ping, Other> value;

  bool operator==(const RelayMessage&) const = default;
};

/// Reads one text frame from the relay. Never fails: a text that is not JSON (including text
/// that is not UTF-8) or whose top level is not an object reads as an object without keys, that
/// is `Other` without a type. Numbers too large for a double still read (as infinities, so
/// periods clamp to `longest_relay_period`). Thread-safe.
RelayMessage read_relay_message(std::string_view text);

/// {"type":"attach","token":…,"transport":"ws","routes":[route],"client":{"version":"lanternquill","max_conns":256}}
std::string attach_message(std::string_view token, std::string_view route);

/// {"type":"ping","time_sent":…}: `now` as whole milliseconds since 1970-01-01T00:00:00Z, 0 for
/// an earlier time.
std::string ping_message(std::chrono::system_clock::time_point now);

/// {"type":"pong","time_sent":…} answering `ping`, its "time_sent" copied unchanged.
std::string pong_message(const RelayMessage::Ping& ping);

/// {"type":"end","conn":…}: the Mac's side of the connection sends no more data.
std::string end_message(std::uint32_t conn);

/// {"type":"reset","conn":…,"code":…}.
std::string reset_message(std::uint32_t conn, ResetCode code);

/// One binary frame as read: the connection id and the payload (a view into the frame).
struct BinaryFrame {
  std::uint32_t conn = 0;
  std::string_view payload;
  bool operator==(const BinaryFrame&) const = default;
};

/// The connection id as 4 bytes, most significant first, then `payload`.
std::string binary_frame(std::uint32_t conn, std::string_view payload);

/// Reads a binary frame; nothing for a frame shorter than 4 bytes, which carries no id.
std::optional<BinaryFrame> read_binary_frame(std::string_view frame);

}  // namespace lanternquill::tunnel
