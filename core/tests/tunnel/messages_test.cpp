#include "tunnel/detail/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <type_traits>
#include <string>
#include <vector>

namespace lanternquill::tunnel {

// Readable failures: the kind and its fields.
void PrintTo(const RelayMessage& message, std::ostream* out) {
  std::visit(
      [out](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, RelayMessage::Attached>) {
          *out << "Attached{" << kind.heartbeat_period.count() << "ns, " << kind.idle_limit.count() << "ns}";
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Open>) {
          *out << "Open{" << kind.conn << ", \"" << kind.sni << "\"}";
        } else if constexpr (std::is_same_v<Kind, RelayMessage::End> || std::is_same_v<Kind, RelayMessage::Reset>) {
          *out << "End/Reset{" << kind.conn << "}";
        } else if constexpr (std::is_same_v<Kind, RelayMessage::AttachError>) {
          *out << "AttachError{\"" << kind.code << "\"}";
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Drain>) {
          *out << "Drain{\"" << kind.reason << "\"}";
        } else if constexpr (std::is_same_v<Kind, RelayMessage::Ping>) {
          *out << "Ping{" << kind.time_sent << "}";
        } else {
          *out << "Other{\"" << kind.type << "\"}";
        }
      },
      message.value);
}

namespace {

using namespace std::chrono_literals;
using Message = RelayMessage;
using Attached = RelayMessage::Attached;
using Duration = RelayMessage::Duration;

struct WriteCase {
  std::string written;
  std::string expected;
};

TEST(RelayMessages, AreWrittenCompactlyWithTheirKeysInOrder) {
  const auto epoch = std::chrono::system_clock::time_point();
  const std::vector<WriteCase> cases = {
      {attach_message("t0ken", "abcdefghijklmnop"),
       R"({"type":"attach","token":"t0ken","transport":"ws","routes":["abcdefghijklmnop"],)"
       R"("client":{"version":"lanternquill","max_conns":256}})"},
      {attach_message("a\"b\\c\xc3\xa9", "r"),
       "{\"type\":\"attach\",\"token\":\"a\\\"b\\\\c\xc3\xa9\",\"transport\":\"ws\",\"routes\":[\"r\"],"
       "\"client\":{\"version\":\"lanternquill\",\"max_conns\":256}}"},
      {ping_message(epoch + 1700000000123ms), R"({"type":"ping","time_sent":1700000000123})"},
      {ping_message(epoch + 1999us), R"({"type":"ping","time_sent":1})"},
      {ping_message(epoch), R"({"type":"ping","time_sent":0})"},
      {ping_message(epoch - 1s), R"({"type":"ping","time_sent":0})"},
      {ping_message(epoch - 500us), R"({"type":"ping","time_sent":0})"},
      {pong_message(Message::Ping{"5"}), R"({"type":"pong","time_sent":5})"},
      {pong_message(Message::Ping{}), R"({"type":"pong","time_sent":null})"},
      {end_message(7), R"({"type":"end","conn":7})"},
      {end_message(4294967295U), R"({"type":"end","conn":4294967295})"},
      {reset_message(7, ResetCode::upstream_io_error), R"({"type":"reset","conn":7,"code":"upstream_io_error"})"},
      {reset_message(0, ResetCode::unknown_route), R"({"type":"reset","conn":0,"code":"unknown_route"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(RelayMessages, APongCopiesThePingsTimeUnchanged) {
  const std::vector<WriteCase> cases = {
      {R"({"type":"ping","time_sent":5})", R"({"type":"pong","time_sent":5})"},
      {R"({"type":"ping"})", R"({"type":"pong","time_sent":null})"},
      {R"({"type":"ping","time_sent":null})", R"({"type":"pong","time_sent":null})"},
      {R"({"type":"ping","time_sent":"five"})", R"({"type":"pong","time_sent":"five"})"},
      {R"({"type":"ping","time_sent":-2.50e+3})", R"({"type":"pong","time_sent":-2.50e+3})"},
      {R"({"type":"ping","time_sent":1e400})", R"({"type":"pong","time_sent":1e400})"},
      {R"({"type":"ping","time_sent":18446744073709551616})", R"({"type":"pong","time_sent":18446744073709551616})"},
      {R"({"type":"ping", "time_sent" : { "a" : [ 1 , "x y\" z" , true ] } })",
       R"({"type":"pong","time_sent":{"a":[1,"x y\" z",true]}})"},
      {R"({"type":"ping","time_sent":"\u00e9\n"})", R"({"type":"pong","time_sent":"\u00e9\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const Message read = read_relay_message(c.written);
    ASSERT_TRUE(std::holds_alternative<Message::Ping>(read.value));
    EXPECT_EQ(pong_message(std::get<Message::Ping>(read.value)), c.expected);
  }
}

struct ReadCase {
  std::string text;
  Message expected;
};

Message attached(Duration heartbeat, Duration idle) { return {Attached{heartbeat, idle}}; }
Message other(std::string type = "") { return {Message::Other{std::move(type)}}; }

TEST(RelayMessages, AttachedTimingsTakeTheirDefaultsFloorsAndClamps) {
  const Duration longest = longest_relay_period;
  const std::string huge_integer = "1" + std::string(400, '0');
  const std::vector<ReadCase> cases = {
      {R"({"type":"attached"})", attached(15s, 45s)},
      {R"({"type":"attached","heartbeat_ms":200})", attached(1s, 45s)},
      {R"({"type":"attached","heartbeat_ms":0})", attached(1s, 45s)},
      {R"({"type":"attached","heartbeat_ms":1000})", attached(1s, 45s)},
      {R"({"type":"attached","heartbeat_ms":2500.5})", attached(2500500us, 45s)},
      {R"({"type":"attached","heartbeat_ms":1.5e3})", attached(1500ms, 45s)},
      {R"({"type":"attached","heartbeat_ms":"15000"})", attached(15s, 45s)},
      {R"({"type":"attached","heartbeat_ms":"200"})", attached(15s, 45s)},
      {R"({"type":"attached","heartbeat_ms":null,"idle_timeout_ms":true})", attached(15s, 45s)},
      {R"({"type":"attached","heartbeat_ms":[200],"idle_timeout_ms":{"ms":1}})", attached(15s, 45s)},
      {R"({"type":"attached","idle_timeout_ms":1000})", attached(15s, 5s)},
      {R"({"type":"attached","idle_timeout_ms":-1})", attached(15s, 5s)},
      {R"({"type":"attached","idle_timeout_ms":60000.25})", attached(15s, 60000250us)},
      {R"({"type":"attached","heartbeat_ms":-1e400,"idle_timeout_ms":-1e400})", attached(1s, 5s)},
      {R"({"type":"attached","heartbeat_ms":1e400,"idle_timeout_ms":1e400})", attached(longest, longest)},
      {R"({"type":"attached","heartbeat_ms":1e300,"idle_timeout_ms":18446744073709551616})", attached(longest, longest)},
      {R"({"type":"attached","heartbeat_ms":)" + huge_integer + "}", attached(longest, 45s)},
      {R"({"type":"attached","heartbeat_ms":1e-400})", attached(1s, 45s)},
      {R"({"heartbeat_ms":3000,"type":"attached","idle_timeout_ms":9000})", attached(3s, 9s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_relay_message(c.text), c.expected);
  }
  // The longest period can be added to any clock reading.
  EXPECT_GT(Duration::max() - longest, std::chrono::steady_clock::now().time_since_epoch() * 2);
}

TEST(RelayMessages, ConnectionIdsAreIntegersCutToTheirLow32Bits) {
  const std::vector<ReadCase> cases = {
      {R"({"type":"open","conn":5,"sni":"a.b"})", {Message::Open{5, "a.b"}}},
      {R"({"type":"open","conn":5.0,"sni":"a.b"})", {Message::Open{0, "a.b"}}},
      {R"({"type":"open","conn":"5","sni":"a.b"})", {Message::Open{0, "a.b"}}},
      {R"({"type":"open","conn":5e0,"sni":"a.b"})", {Message::Open{0, "a.b"}}},
      {R"({"type":"open","conn":4294967301,"sni":"a.b"})", {Message::Open{5, "a.b"}}},
      {R"({"type":"open","conn":4294967295})", {Message::Open{4294967295U, ""}}},
      {R"({"type":"open","conn":-1})", {Message::Open{0, ""}}},
      {R"({"type":"open","conn":-0})", {Message::Open{0, ""}}},
      {R"({"type":"open","conn":18446744073709551615})", {Message::Open{4294967295U, ""}}},
      {R"({"type":"open","conn":18446744073709551616})", {Message::Open{0, ""}}},
      {R"({"type":"open","conn":null,"sni":7})", {Message::Open{0, ""}}},
      {R"({"type":"open","sni":" Route.Host.Example "})", {Message::Open{0, " Route.Host.Example "}}},
      {R"({"type":"end","conn":9})", {Message::End{9}}},
      {R"({"type":"end"})", {Message::End{0}}},
      {R"({"type":"reset","conn":9,"code":"whatever"})", {Message::Reset{9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_relay_message(c.text), c.expected);
  }
}

TEST(RelayMessages, TextsAndKindsAreReadAsTheyAre) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<ReadCase> cases = {
      {R"({"type":"attach_error"})", {Message::AttachError{"unknown"}}},
      {R"({"type":"attach_error","code":5})", {Message::AttachError{"unknown"}}},
      {R"({"type":"attach_error","code":"bad_token"})", {Message::AttachError{"bad_token"}}},
      {R"({"type":"attach_error","code":" Bad_Token "})", {Message::AttachError{" Bad_Token "}}},
      {R"({"type":"drain","reason":"update"})", {Message::Drain{"update"}}},
      {R"({"type":"drain"})", {Message::Drain{""}}},
      {R"({"type":"drain","reason":["update"]})", {Message::Drain{""}}},
      {R"({"type":"drain","reason":"\u0041\ud83d\ude00\t"})", {Message::Drain{"A\xf0\x9f\x98\x80\t"}}},
      {R"({"type":"drain","reason":"caf\u00e9","reason":"last"})", {Message::Drain{"last"}}},
      {"\xef\xbb\xbf \t\r\n{ \"type\" : \"end\" , \"conn\" : 3 }\n", {Message::End{3}}},
      {R"({"type":"end","x":{"a":[true,false,null,-0.5e-3,{},[]]},"conn":9})", {Message::End{9}}},
      {R"({"type":"end","x":)" + deep + R"(,"conn":4})", {Message::End{4}}},
      {R"({"type":"pong","time_sent":1})", other("pong")},
      {R"({"type":"Attached"})", other("Attached")},
      {R"({"type":"attached "})", other("attached ")},
      {R"({"type":5})", other()},
      {R"({})", other()},
      {"hello", other()},
      {"[1,2]", other()},
      {R"("attached")", other()},
      {"", other()},
      // Not JSON: the message has no keys at all.
      {R"({"type":"drain")", other()},
      {R"({"type":"drain"} x)", other()},
      {R"({"type":"drain"}{})", other()},
      {R"({"type":"drain",})", other()},
      {R"({"type":"end","conn":01})", other()},
      {R"({"type":"end","conn":1.})", other()},
      {R"({"type":"end","conn":+1})", other()},
      {R"({"type":"end","x":[1,}],"conn":1})", other()},
      {R"({"type":"end","x":{"a"},"conn":1})", other()},
      {R"({"type":"end","x":tru,"conn":1})", other()},
      {R"({'type':'end'})", other()},
      {"{\"type\":\"drain\",\"reason\":\"\xff\"}", other()},
      {"{\"type\":\"drain\",\"reason\":\"\xed\xa0\x80\"}", other()},
      {"{\"type\":\"drain\",\"reason\":\"a\nb\"}", other()},
      {R"({"type":"drain","reason":"\ud800"})", other()},
      {R"({"type":"drain","reason":"\x41"})", other()},
      {"{\"type\":\"drain\"}\xff", other()},
      {std::string("{\"type\":\"drain\"}\0", 17), other()},
      {std::string(10000, '[') + "1", other()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(read_relay_message(c.text), c.expected);
  }
}

TEST(BinaryFrames, CarryABigEndianIdThenThePayload) {
  EXPECT_EQ(binary_frame(0x01020304U, "ab"), std::string("\x01\x02\x03\x04" "ab"));
  EXPECT_EQ(binary_frame(0, ""), std::string(4, '\0'));
  EXPECT_EQ(binary_frame(0xfffffffeU, "x"), "\xff\xff\xff\xfex");

  EXPECT_EQ(read_binary_frame(""), std::nullopt);
  EXPECT_EQ(read_binary_frame("\x01\x02\x03"), std::nullopt) << "no id: ignored";
  EXPECT_EQ(read_binary_frame(std::string("\0\0\0\x07", 4)), (BinaryFrame{7, ""})) << "an empty payload";
  EXPECT_EQ(read_binary_frame(std::string("\x80\x00\x01\x00rest", 8)), (BinaryFrame{0x80000100U, "rest"}));

  const std::string payload(32768, '\xa5');
  const std::string frame = binary_frame(4294967295U, payload);
  ASSERT_EQ(frame.size(), 32772U);
  EXPECT_EQ(read_binary_frame(frame), (BinaryFrame{4294967295U, payload}));
}

}  // namespace
}  // namespace lanternquill::tunnel
