/*
 * Table-driven checks of the proxy's request-head parsing and what it derives from a head.
 * HttpHead::parse turns raw bytes into a method, target, version, ordered header pairs and the
 * bytes after the first blank line. It returns nothing when the head is incomplete or is not valid
 * UTF-8. header() looks a value up by name, and split_host_port splits an authority, falling back
 * to a default port. destination() turns a parsed head into a host, a port and the first bytes to
 * send: CONNECT passes the rest straight through, and absolute-URI requests are rewritten to
 * origin form.
 */
#include "proxy/detail/head.hpp"
#include "proxy/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanternquill::proxy {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One parser case: the name labels failures through SCOPED_TRACE, and an empty expected means
// parse must return nothing for that input.
struct HeadCase {
  const char* name;
  std::string input;
  std::optional<HttpHead> expected;
};

// Builds an expected HttpHead with its fields in the order method, target, version, headers, rest,
// so cases that leave out headers or trailing bytes get them empty.
HttpHead head(std::string method, std::string target, std::string version, Headers headers = {}, std::string rest = {}) {
  return HttpHead{std::move(method), std::move(target), std::move(version), std::move(headers), std::move(rest)};
}

// The request line splits at its first two spaces only, so the version may hold spaces and a
// doubled space gives an empty target. Only the CR LF pair ends a line, so a lone CR or LF stays
// inside a value. A header splits at its first colon and keeps its name verbatim, while a line
// without a colon is dropped. The first blank line ends the head, and UTF-8 is checked only before
// it.
TEST(HttpHeadParse, FollowsTheByteRules) {
  const std::vector<HeadCase> cases = {
      {"complete lines without the blank line", "GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt},
      {"rest after the head", "GET / HTTP/1.1\r\n\r\nabc", head("GET", "/", "HTTP/1.1", {}, "abc")},
      {"begins with the terminator", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"empty line before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"one space only", "GET /\r\n\r\n", std::nullopt},
      {"second space, empty version", "GET / \r\n\r\n", head("GET", "/", "")},
      {"two spaces after the method", "GET  /x HTTP/1.1\r\n\r\n", head("GET", "", "/x HTTP/1.1")},
      {"version keeps its spaces", "A B C D\r\n\r\n", head("A", "B", "C D")},
      {"empty method", " / HTTP/1.1\r\n\r\n", head("", "/", "HTTP/1.1")},
      {"tab is no separator", "GET\t/ x y\r\n\r\n", head("GET\t/", "x", "y")},
      {"lone CR and LF are ordinary", "GET /a\rb HTTP/1.1\r\nX: 1\n2\r\n\r\n",
       head("GET", "/a\rb", "HTTP/1.1", {{"X", "1\n2"}})},
      {"header forms", "GET / V\r\nHost:web1\r\nEmpty:\r\nno colon\r\nA: b: c\r\n\tFolded: x\r\nName : v\r\n\r\n",
       head("GET", "/", "V", {{"Host", "web1"}, {"Empty", ""}, {"A", "b: c"}, {"\tFolded", "x"}, {"Name ", "v"}})},
      {"duplicates kept in order", "GET / V\r\nA: 1\r\na: 2\r\n\r\n", head("GET", "/", "V", {{"A", "1"}, {"a", "2"}})},
      {"invalid UTF-8 in the head", "GET /\xFF V\r\n\r\n", std::nullopt},
      {"overlong encoding", "GET /\xC0\xAF V\r\n\r\n", std::nullopt},
      {"surrogate encoding", "GET /\xED\xA0\x80 V\r\n\r\n", std::nullopt},
      {"above U+10FFFF", "GET /\xF4\x90\x80\x80 V\r\n\r\n", std::nullopt},
      {"truncated sequence before the end", "GET /\xE2\x82 V\r\n\r\n", std::nullopt},
      {"valid multi-byte text", "GET /\xE2\x82\xAC\xF0\x9F\x98\x80 V\r\n\r\n",
       head("GET", "/\xE2\x82\xAC\xF0\x9F\x98\x80", "V")},
      {"invalid UTF-8 in rest is kept", "GET / V\r\n\r\n\xFF\xFE", head("GET", "/", "V", {}, "\xFF\xFE")},
      {"first terminator ends the head", "GET / V\r\n\r\nX: y\r\n\r\n", head("GET", "/", "V", {}, "X: y\r\n\r\n")},
  };
  // Each case compares the whole optional, so getting a head where none was expected, or any
  // differing field, fails with the case name attached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpHead::parse(c.input), c.expected);
  }
}

// Values are trimmed of white space on both ends but keep their inner spaces, and trimming applies
// after the colon split, so the name A stays as it is.
TEST(HttpHeadParse, TrimsUnicodeWhiteSpaceFromValues) {
  // Tab, vertical tab, form feed, U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000 on both sides; U+200B (not White_Space) stays.
  const std::string blanks = "\t\v\f\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                             "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80 ";
  // The blank run ends in an ordinary space and mixes one-byte and multi-byte characters, so
  // trimming must step over whole sequences on each side.
  auto parsed = HttpHead::parse("GET / V\r\nA:" + blanks + "v a l" + blanks + "\r\nB: \xE2\x80\x8Bx\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->headers, (Headers{{"A", "v a l"}, {"B", "\xE2\x80\x8Bx"}}));
}

// header() compares the full name without regard to ASCII case and returns the first match, so the
// later lower-case duplicate is never returned and a shorter prefix of the name finds nothing.
TEST(HttpHeadHeader, MatchesNamesWithoutCaseAndTakesTheFirst) {
  auto parsed = HttpHead::parse("GET / V\r\nProxy-Authorization: one\r\nproxy-authorization: two\r\nX\xC3\x84: y\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header("proxy-authorization"), "one");
  EXPECT_EQ(parsed->header("PROXY-AUTHORIZATION"), "one");
  EXPECT_EQ(parsed->header("proxy-authorizatio"), std::nullopt);
  // The non-ASCII bytes of the name must match exactly, and only the leading X folds to x here.
  EXPECT_EQ(parsed->header("x\xC3\x84"), "y");
  EXPECT_EQ(parsed->header("x\xC3\xA4"), std::nullopt);  // only ASCII letters fold
}

// An empty expected means split_host_port rejects the text outright; otherwise it gives a host and
// a port.
struct HostPortCase {
  const char* text;
  std::optional<std::pair<std::string, std::uint16_t>> expected;
};

// With 443 as the default, port text that is empty, negative, non-numeric, holds a space or
// exceeds 65535 falls back to 443 instead of failing, while a plus sign and any number of leading
// zeros are accepted. More than one colon without brackets is rejected, and so is an unclosed
// bracket. Brackets enclose the host: for "[x]]:1" the host ends at the first ], and because a ]
// rather than a colon follows it, the port falls back to 443.
TEST(SplitHostPort, HandlesEveryForm) {
  using P = std::pair<std::string, std::uint16_t>;
  const std::vector<HostPortCase> cases = {
      {"web1", P{"web1", 443}},
      {"web1:80", P{"web1", 80}},
      {"web1:0080", P{"web1", 80}},
      {"web1:+80", P{"web1", 80}},
      {"web1:0", P{"web1", 0}},
      {"web1:65535", P{"web1", 65535}},
      {"web1:65536", P{"web1", 443}},
      {"web1:70000", P{"web1", 443}},
      {"web1:4294967376", P{"web1", 443}},                // 2^32 + 80 must not wrap to 80
      {"web1:18446744073709551696", P{"web1", 443}},      // 2^64 + 80
      {"web1:000000000000000000000000080", P{"web1", 80}},  // leading zeros are fine however many
      {"web1:", P{"web1", 443}},
      {"web1:+", P{"web1", 443}},
      {"web1:-", P{"web1", 443}},
      {"web1:-80", P{"web1", 443}},
      {"web1:http", P{"web1", 443}},
      {"web1:8 0", P{"web1", 443}},
      {":443", P{"", 443}},
      {"", P{"", 443}},
      {"a:b:c", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[2001:db8::1]", P{"2001:db8::1", 443}},
      {"[2001:db8::1]:8443", P{"2001:db8::1", 8443}},
      {"[2001:db8::1]:", P{"2001:db8::1", 443}},
      {"[2001:db8::1]:x", P{"2001:db8::1", 443}},
      {"[2001:db8::1]abc", P{"2001:db8::1", 443}},
      {"[v]:99999999999999999999", P{"v", 443}},
      {"[]", P{"", 443}},
      {"[x]]:1", P{"x", 443}},
      {"[2001:db8::1", std::nullopt},
  };
  // Every case uses 443 as the fallback, so 443 in an expected pair means either an explicit :443
  // or the fallback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(proxy::split_host_port(c.text, 443), c.expected);
  }
}

// Destination is compared as host, port, first bytes and a flag, and the cases set the flag true
// for CONNECT and false for forwarded absolute-URI requests.
struct DestinationCase {
  const char* name;
  std::string input;
  std::optional<Destination> expected;
};

// CONNECT is matched case-sensitively, takes its authority by the host-port rules and forwards
// only the bytes after the head. An http URI, with its scheme in any case, takes the host after
// the last @, with port 80 by default. Its first bytes are the request line in origin form (an
// empty path becomes /), a Host header, Connection: close and then the rest. Origin-form, https,
// asterisk, empty-host and bare host:port targets give nothing, as does an authority with two
// colons.
TEST(HttpHeadDestination, FindsTheTargetAndTheBytesToSendFirst) {
  const std::vector<DestinationCase> cases = {
      {"CONNECT", "CONNECT web1:443 HTTP/1.1\r\nHost: web1\r\n\r\nhello", Destination{"web1", 443, "hello", true}},
      {"CONNECT default port", "CONNECT web1 HTTP/1.1\r\n\r\n", Destination{"web1", 443, "", true}},
      {"CONNECT bracketed", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", Destination{"2001:db8::1", 8443, "", true}},
      {"CONNECT bare IPv6", "CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT lower case", "connect web1:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT named port", "CONNECT web1:http HTTP/1.1\r\n\r\n", Destination{"web1", 443, "", true}},
      {"CONNECT port out of range", "CONNECT web1:70000 HTTP/1.1\r\n\r\n", Destination{"web1", 443, "", true}},
      {"CONNECT empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", Destination{"", 443, "", true}},
      {"absolute URI with user information", "GET HTTP://u:p@Web1:8080/a/b?c=1 HTTP/1.1\r\n\r\n",
       Destination{"Web1", 8080, "GET /a/b?c=1 HTTP/1.1\r\nHost: Web1:8080\r\nConnection: close\r\n\r\n", false}},
      {"no path", "GET http://web1 HTTP/1.0\r\n\r\n",
       Destination{"web1", 80, "GET / HTTP/1.0\r\nHost: web1\r\nConnection: close\r\n\r\n", false}},
      {"query without path", "GET http://web1?q=1 HTTP/1.1\r\n\r\n",
       Destination{"web1", 80, "GET /?q=1 HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n", false}},
      {"fragment stays in the path", "GET hTtP://web1/#f HTTP/1.1\r\n\r\n",
       Destination{"web1", 80, "GET /#f HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n", false}},
      {"last @ wins", "GET http://a@b@web1:81/ HTTP/1.1\r\n\r\n",
       Destination{"web1", 81, "GET / HTTP/1.1\r\nHost: web1:81\r\nConnection: close\r\n\r\n", false}},
      {"bracketed host", "POST http://[::1]:8080/x HTTP/1.1\r\n\r\nbody",
       Destination{"::1", 8080, "POST /x HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\nbody", false}},
      {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", std::nullopt},
      {"https target", "GET https://web1/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"origin form", "GET /x HTTP/1.1\r\n\r\n", std::nullopt},
      {"host and port without CONNECT", "GET web1:80 HTTP/1.1\r\n\r\n", std::nullopt},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", std::nullopt},
      {"two colons in the authority", "GET http://a:b:c/ HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = HttpHead::parse(c.input);
    // Every input here is a well-formed head, so an unexpected destination result comes from
    // destination() alone.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->destination(), c.expected);
  }
}

// Proxy-Connection, Connection, Keep-Alive and Proxy-Authorization are dropped in any letter case.
// The client's Host is replaced by one taken from the target, Accept's padded value goes out
// trimmed, and the bytes after the head follow unchanged.
TEST(HttpHeadDestination, RewritesTheHeadersOfAnAbsoluteUriRequest) {
  auto parsed = HttpHead::parse(
      "GET http://web1/p HTTP/1.1\r\nHost: web1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
      "Keep-Alive: 300\r\nPROXY-AUTHORIZATION: Basic x\r\nAccept:   */*  \r\n\r\nrest");
  ASSERT_TRUE(parsed);
  auto destination = parsed->destination();
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->first_bytes,
            "GET /p HTTP/1.1\r\nHost: web1\r\nAccept: */*\r\nConnection: close\r\n\r\nrest");
}

// In every case Host comes right after the request line, built from the target's authority without
// user information and with brackets kept around an IPv6 address. Every client Host, the
// hop-by-hop headers and any header a Connection line names are left out. Content-Length, Host and
// Transfer-Encoding are kept even when Connection lists them, but Content-Length is dropped when
// Transfer-Encoding is present.
TEST(HttpHeadDestination, SendsTheTargetsAuthorityAsHostAndLeavesHopByHopHeadersOut) {
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    std::string forwarded;  // the headers between the request line and "Connection: close"
  };
  const std::vector<Case> cases = {
      {"a missing Host is added", "http://web1/", "Accept: */*\r\n", "Host: web1\r\nAccept: */*\r\n"},
      {"a differing Host is replaced", "http://web1:8080/", "Host: other.example\r\nX: 1\r\n",
       "Host: web1:8080\r\nX: 1\r\n"},
      {"every Host of the client goes", "http://web1/", "Host: a\r\nhost: b\r\nX: 1\r\nHOST: c\r\n",
       "Host: web1\r\nX: 1\r\n"},
      {"user information is no part of Host", "http://u:p@Web1:81/x", "", "Host: Web1:81\r\n"},
      {"bracketed address", "http://[2001:db8::1]:8080/", "", "Host: [2001:db8::1]:8080\r\n"},
      {"TE, Trailer and Upgrade", "http://web1/",
       "TE: trailers\r\nTrailer: X\r\nUpgrade: websocket\r\nX: 1\r\n", "Host: web1\r\nX: 1\r\n"},
      {"names that Connection lists", "http://web1/",
       "Connection: x-one, X-Two\r\nX-One: 1\r\nx-two: 2\r\nConnection: three\r\nThree: 3\r\nX-Four: 4\r\n",
       "Host: web1\r\nX-Four: 4\r\n"},
      {"framing headers stay whatever Connection lists", "http://web1/",
       "Connection: Content-Length, Host, Transfer-Encoding\r\nContent-Length: 3\r\n",
       "Host: web1\r\nContent-Length: 3\r\n"},
      {"a Content-Length beside a Transfer-Encoding goes", "http://web1/",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "Host: web1\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POST with trailing bytes lets each case also check that what follows the head is appended
    // unchanged.
    auto parsed = HttpHead::parse("POST " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\nrest");
    ASSERT_TRUE(parsed);
    auto destination = parsed->destination();
    ASSERT_TRUE(destination);
    // The request line is cut from the output itself, so these cases check only the headers;
    // adding 2 to the find result keeps the line's CR LF.
    const std::string line = destination->first_bytes.substr(0, destination->first_bytes.find("\r\n") + 2);
    EXPECT_EQ(destination->first_bytes, line + c.forwarded + "Connection: close\r\n\r\nrest");
  }
}

// constant_time_equals is true only for identical byte strings, two empty ones included; any
// length mismatch is false, even when one string is a prefix or repetition of the other.
TEST(Text, ComparesSecretsByteForByte) {
  EXPECT_TRUE(proxy::constant_time_equals("secret", "secret"));
  EXPECT_FALSE(proxy::constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(proxy::constant_time_equals("secret", "secret1"));
  EXPECT_FALSE(proxy::constant_time_equals("secret", ""));
  EXPECT_FALSE(proxy::constant_time_equals("", "x"));
  EXPECT_TRUE(proxy::constant_time_equals("", ""));
  EXPECT_FALSE(proxy::constant_time_equals("abcabc", "abc"));  // a prefix repeated is still different
}

}  // namespace
}  // namespace lanternquill::proxy
