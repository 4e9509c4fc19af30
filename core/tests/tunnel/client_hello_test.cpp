// The ClientHello reader: the server name of real and handmade ClientHellos, however their
// bytes arrive (one read, byte by byte, over several records), and what it refuses.
#include "tunnel/client_hello.hpp"

#include "tunnel/tls_records.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lanternquill::tunnel {
namespace {

using testing::ClientHelloScan;
using testing::scan_client_hello;
using Kind = ClientHelloScan::Kind;
using namespace std::string_literals;

// Big-endian integer encoders: u8 keeps only the low byte, so u16(0x1234) is 0x12 then 0x34, and
// u24 puts one more byte in front.
std::string u8(std::size_t n) { return std::string(1, static_cast<char>(n)); }
std::string u16(std::size_t n) { return u8(n >> 8) + u8(n & 0xFF); }
std::string u24(std::size_t n) { return u8(n >> 16) + u16(n & 0xFFFF); }
// Length-prefixed vectors as the reader expects them; vector8 fits up to 255 bytes, vector16 up to
// 65535.
std::string vector8(const std::string& bytes) { return u8(bytes.size()) + bytes; }
std::string vector16(const std::string& bytes) { return u16(bytes.size()) + bytes; }
std::string extension(std::size_t type, const std::string& data) { return u16(type) + vector16(data); }
std::string host_entry(const std::string& name, std::size_t type = 0) { return u8(type) + vector16(name); }
// The server_name extension's data is itself a 16-bit-prefixed list of entries, hence a vector16
// inside the extension's own.
std::string server_name_extension(const std::string& entries) { return extension(0, vector16(entries)); }

// A ClientHello body field by field; `extensions` (their list, without its length) left out
// when absent.
struct Body {
  // The defaults make a valid body: version 3.3, a 32-byte session id (the longest accepted), two
  // cipher suites (an even byte count), one compression method and one host name.
  std::string version = "\x03\x03";
  std::string session_id = std::string(32, 's');
  std::string suites = "\x13\x01\x13\x02";
  std::string compression = "\0"s;
  std::optional<std::string> extensions = server_name_extension(host_entry("abc.t1.relay.test"));

  [[nodiscard]] std::string bytes() const {
    // The 32-byte random is fixed filler; only its length matters to the reader.
    std::string out = version + std::string(32, 'r') + vector8(session_id) + vector16(suites) + vector8(compression);
    if (extensions) {
      out += vector16(*extensions);
    }
    return out;
  }
};

// A handshake message: its type byte (1 by default, 2 in the ServerHello case) and the 24-bit body
// length, then the body.
std::string handshake(const std::string& body, std::size_t type = 1) { return u8(type) + u24(body.size()) + body; }
// The record version defaults to 3.1; the reader checks only its major byte, as the 3.3 cases
// below show.
std::string record(const std::string& fragment, unsigned type = 22, const std::string& version = "\x03\x01") {
  return testing::tls_record(fragment, type, version);
}
std::string hello(const Body& body) { return record(handshake(body.bytes())); }

// Kinds are compared through their names so that a failing assertion prints readable text instead
// of an enum value.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::need_more:
      return "need more";
    case Kind::refused:
      return "refused";
    case Kind::server_name:
      return "server name";
  }
  return "?";
}

// Fed one byte more at a time, every strict prefix needs more and the whole gives `expected`.
void expect_only_whole(const std::string& bytes, const std::string& expected) {
  // n starts at 0, so the empty input must need more too.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto scan = scan_client_hello(std::string_view(bytes).substr(0, n));
    ASSERT_EQ(kind_name(scan.kind), kind_name(Kind::need_more)) << "after " << n << " of " << bytes.size() << " bytes: " << scan.reason;
  }
  const auto whole = scan_client_hello(bytes);
  EXPECT_EQ(kind_name(whole.kind), kind_name(Kind::server_name)) << whole.reason;
  EXPECT_EQ(whole.server_name, expected);
}

TEST(ClientHello, GivesTheServerNameOfWhatOpenSslSends) {
  struct Case {
    const char* name;
    std::optional<std::string> server_name;
    int max_version;
  };
  // The cases cover TLS 1.3 and 1.2 ClientHellos, a mixed-case name that must come back exactly as
  // sent, and a client sending no name, expected as an empty one.
  for (const auto& c : std::vector<Case>{
           {"TLS 1.3", "0123456789abcdef.t1.relay.test", TLS1_3_VERSION},
           {"TLS 1.2", "0123456789abcdef.t1.relay.test", TLS1_2_VERSION},
           {"mixed case, as sent", "Route.Relay.Test", TLS1_3_VERSION},
           {"no server name", std::nullopt, TLS1_3_VERSION},
       }) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::openssl_client_hello(c.server_name, c.max_version);
    const std::string expected = c.server_name.value_or("");
    expect_only_whole(bytes, expected);
    // What the client sends next in the same read changes nothing.
    const auto with_more = scan_client_hello(bytes + record("\x01"s, 20) + "\x17\x03\x03");
    EXPECT_EQ(with_more.kind, Kind::server_name);
    EXPECT_EQ(with_more.server_name, expected);
  }
}

TEST(ClientHello, ReadsAClientHelloSplitOverRecords) {
  const std::string name = "0123456789abcdef.t1.relay.test";
  const std::string bytes = testing::openssl_client_hello(name);
  // For each size, every strict prefix of the reframed bytes must need more and only the whole may
  // give the name.
  for (const std::size_t fragment : {1U, 2U, 3U, 4U, 5U, 37U, 100U}) {
    SCOPED_TRACE(fragment);
    expect_only_whole(testing::reframed(bytes, fragment), name);
  }
}

TEST(ClientHello, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  Body no_extensions;
  no_extensions.extensions.reset();
  Body other_extensions;
  // Only extensions of types other than server_name, so the expected name is empty.
  other_extensions.extensions = extension(10, u16(2) + u16(29)) + extension(43, vector8(u16(0x0304)));
  Body other_name_type_first;
  // An entry of name type 7 ahead of the host_name entry is skipped, not refused.
  other_name_type_first.extensions = server_name_extension(host_entry("x", 7) + host_entry("a.b"));
  Body only_other_name_type;
  only_other_name_type.extensions = server_name_extension(host_entry("x", 7));
  Body no_session;
  no_session.session_id.clear();
  Body tls10;
  tls10.version = "\x03\x01";
  // A body of exactly the longest size, padded by an extension, in two records.
  Body longest;
  // The 4 covers the padding extension's own type and length fields; its data fills the rest, so
  // the body is exactly 16384 bytes, as asserted below.
  const std::size_t without_padding = longest.bytes().size() + 4;
  longest.extensions = *longest.extensions + extension(21, std::string(testing::max_client_hello - without_padding, '\0'));
  const std::string longest_message = handshake(longest.bytes());
  // The 16388-byte message cannot fit one record: the first carries 16384 bytes, the second the
  // last 4, under another record version.
  const std::string longest_records =
      record(longest_message.substr(0, 16384)) + record(longest_message.substr(16384), 22, "\x03\x03");
  const std::vector<Case> cases{
      {"no extensions", hello(no_extensions), ""},
      {"other extensions only", hello(other_extensions), ""},
      {"another name type before the host name", hello(other_name_type_first), "a.b"},
      {"another name type only", hello(only_other_name_type), ""},
      {"an empty session id", hello(no_session), "abc.t1.relay.test"},
      {"an older client version", hello(tls10), "abc.t1.relay.test"},
      {"record version 3.3", record(handshake(Body{}.bytes()), 22, "\x03\x03"), "abc.t1.relay.test"},
      {"the longest ClientHello", longest_records, "abc.t1.relay.test"},
  };
  // Checks the padding arithmetic, so the longest case really sits at the limit.
  ASSERT_EQ(longest.bytes().size(), testing::max_client_hello);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scan = scan_client_hello(c.bytes);
    EXPECT_EQ(kind_name(scan.kind), kind_name(Kind::server_name)) << scan.reason;
    EXPECT_EQ(scan.server_name, c.expected);
  }
}

TEST(ClientHello, RefusesWhatIsNoTlsClientHelloAsSoonAsItShows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t decided_at;  // the shortest prefix that is refused
    std::string reason;
  };
  // Builds a ClientHello from the default body after one change, so each case differs from a valid
  // one in a single field.
  const auto body_with = [](auto change) {
    Body body;
    change(body);
    return hello(body);
  };
  const std::string message = handshake(Body{}.bytes());
  // The first record carries 20 message bytes; the second record's type byte sits at offset 25, so
  // a 26-byte prefix is the first to refuse.
  const std::string split = record(message.substr(0, 20)) + record(message.substr(20), 23);
  // Announces a 16385-byte body; the 100 filler bytes never matter, because the header alone,
  // complete at 9 bytes, is refused.
  const std::string too_long_header = record(u8(1) + u24(testing::max_client_hello + 1) + std::string(100, 'x'));
  // decided_at traces the reader: for record version 2 the first byte passes and the second
  // decides; an empty record is known only at 5 bytes; a ServerHello shows at the first fragment
  // byte, the sixth; an extension declaring 10 bytes but carrying 3 fails in read_body, not
  // read_server_name.
  const std::vector<Case> cases{
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a.b\r\n\r\n", 1, "not a TLS handshake record"},
      {"an alert record", record("\x02\x28", 21), 1, "not a TLS handshake record"},
      {"an SSL 2 hello", "\x80\x2e\x01\x00\x02"s + std::string(40, 'x'), 1, "not a TLS handshake record"},
      {"record version 2", "\x16\x02\x00\x00\x10"s, 2, "not a TLS record version"},
      {"an empty record", record(""), 5, "an empty handshake record"},
      {"a record beyond 16384 bytes", "\x16\x03\x01\x40\x01"s, 5, "a record longer than 16384 bytes"},
      {"a ServerHello", record(handshake(Body{}.bytes(), 2)), 6, "not a ClientHello"},
      {"a ClientHello beyond the limit, before its bytes", too_long_header, 9,
       "a ClientHello longer than 16384 bytes"},
      {"a later record of another type", split, 20 + 5 + 1, "not a TLS handshake record"},
      {"a client version that is no TLS", body_with([](Body& b) { b.version = "\x02\x00"s; }), 0,
       "malformed ClientHello"},
      {"a session id beyond 32 bytes", body_with([](Body& b) { b.session_id = std::string(33, 's'); }), 0,
       "malformed ClientHello"},
      {"no cipher suites", body_with([](Body& b) { b.suites.clear(); }), 0, "malformed ClientHello"},
      {"half a cipher suite", body_with([](Body& b) { b.suites = "\x13\x01\x13"; }), 0, "malformed ClientHello"},
      {"no compression method", body_with([](Body& b) { b.compression.clear(); }), 0, "malformed ClientHello"},
      {"an extension cut short", body_with([](Body& b) { b.extensions = u16(0) + u16(10) + "abc"; }), 0,
       "malformed ClientHello"},
      {"an extension twice", body_with([](Body& b) { b.extensions = *b.extensions + extension(0, ""); }), 0,
       "an extension twice"},
      {"an empty name list", body_with([](Body& b) { b.extensions = server_name_extension(""); }), 0,
       "malformed server_name extension"},
      {"a name list shorter than its extension",
       body_with([](Body& b) { b.extensions = extension(0, vector16(host_entry("a.b")) + "x"); }), 0,
       "malformed server_name extension"},
      {"an empty host name", body_with([](Body& b) { b.extensions = server_name_extension(host_entry("")); }), 0,
       "malformed server_name extension"},
      {"two host names",
       body_with([](Body& b) { b.extensions = server_name_extension(host_entry("a.b") + host_entry("c.d")); }), 0,
       "two host names"},
      {"a host name with a blank",
       body_with([](Body& b) { b.extensions = server_name_extension(host_entry("a b.c")); }), 0,
       "host name not printable ASCII"},
      {"a host name with a NUL",
       body_with([](Body& b) { b.extensions = server_name_extension(host_entry("a\0b"s)); }), 0,
       "host name not printable ASCII"},
      {"a host name that is not ASCII",
       body_with([](Body& b) { b.extensions = server_name_extension(host_entry("caf\xC3\xA9.test")); }), 0,
       "host name not printable ASCII"},
      {"bytes after the extensions", record(handshake(Body{}.bytes() + "x")), 0, "malformed ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Malformed bodies are refused once the whole message is there.
    const std::size_t decided_at = c.decided_at == 0 ? c.bytes.size() : c.decided_at;
    // Every shorter prefix must still need more, so a refusal never comes early.
    for (std::size_t n = 0; n < decided_at; ++n) {
      ASSERT_EQ(kind_name(scan_client_hello(std::string_view(c.bytes).substr(0, n)).kind), kind_name(Kind::need_more))
          << "after " << n << " bytes";
    }
    // Both the shortest refusing prefix and the whole input must refuse with the same reason: more
    // bytes never change a decision.
    for (const std::size_t n : {decided_at, c.bytes.size()}) {
      const auto scan = scan_client_hello(std::string_view(c.bytes).substr(0, n));
      EXPECT_EQ(kind_name(scan.kind), kind_name(Kind::refused)) << "after " << n << " bytes";
      EXPECT_EQ(scan.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace lanternquill::tunnel
