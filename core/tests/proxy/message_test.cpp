/*
 * Table-driven tests of the HTTP/1 message helpers. request_framing decides how a request's body
 * is framed from its headers, or refuses the request. HttpResponseHead::parse accepts only
 * strictly formed heads, and framing() and forwarded() then decide the body's framing and the head
 * that is passed on. BodyReader consumes body bytes incrementally and must give the same result
 * whether it gets the input at once or byte by byte. It can also let data bytes pass unseen
 * through skip().
 */
#include "proxy/detail/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanternquill::proxy {
namespace {

// The second field is a byte count, which only the length kind uses. bytes(n) builds that kind.
const BodyFraming no_body{BodyFraming::none, 0};
const BodyFraming chunked{BodyFraming::chunked, 0};
const BodyFraming to_close{BodyFraming::until_close, 0};
BodyFraming bytes(std::uint64_t n) { return BodyFraming{BodyFraming::length, n}; }

TEST(RequestFraming, FollowsTransferEncodingThenContentLength) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<BodyFraming> expected;
  };
  // nullopt marks a refused request. Transfer-Encoding is checked first: chunked must be the last
  // coding, appear once and have no parameter, and it then overrides any Content-Length. A length
  // must be plain decimal digits, the same across repeats and small enough to fit.
  const std::vector<Case> cases = {
      {"neither", {{"Host", "a"}}, no_body},
      {"length", {{"Content-Length", "10"}}, bytes(10)},
      {"length 0", {{"content-length", "0"}}, bytes(0)},
      {"the same length twice in one line", {{"Content-Length", "10, 10"}}, bytes(10)},
      {"the same length in two lines", {{"Content-Length", "10"}, {"Content-Length", "10"}}, bytes(10)},
      {"two lengths", {{"Content-Length", "10"}, {"Content-Length", "11"}}, std::nullopt},
      {"no number", {{"Content-Length", "ten"}}, std::nullopt},
      {"a sign", {{"Content-Length", "+5"}}, std::nullopt},
      {"negative", {{"Content-Length", "-1"}}, std::nullopt},
      {"empty", {{"Content-Length", ""}}, std::nullopt},
      {"far too large", {{"Content-Length", "99999999999999999999999"}}, std::nullopt},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, chunked},
      {"chunked in any case", {{"Transfer-Encoding", "Chunked"}}, chunked},
      {"chunked last", {{"Transfer-Encoding", "gzip, chunked"}}, chunked},
      {"chunked last over two lines", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, chunked},
      {"chunked beats a length", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, chunked},
      {"chunked not last", {{"Transfer-Encoding", "chunked, gzip"}}, std::nullopt},
      {"another coding", {{"Transfer-Encoding", "gzip"}}, std::nullopt},
      {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, std::nullopt},
      {"an empty Transfer-Encoding", {{"Transfer-Encoding", ""}}, std::nullopt},
      {"chunked with a parameter", {{"Transfer-Encoding", "chunked;x=1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_framing(c.headers), c.expected);
  }
}

TEST(HttpResponseHead, ParsesOnlyWhatAClientReadsTheSameWay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> status;
    HeaderList headers;
  };
  // The status must be three digits, from 100 up, after an upper-case HTTP/ prefix. A bare CR, LF
  // or NUL, a folded line, or a header without a name or colon refuses the whole head, while
  // obs-text in the reason is allowed.
  const std::vector<Case> cases = {
      {"status and headers", "HTTP/1.1 200 OK\r\nA: b\r\nC:d\r\nE: \t f g \t\r\n\r\n", 200,
       {{"A", "b"}, {"C", "d"}, {"E", "f g"}}},
      {"no reason", "HTTP/1.1 204\r\n\r\n", 204, {}},
      {"empty reason", "HTTP/1.0 404 \r\n\r\n", 404, {}},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", 100, {}},
      {"obs-text in the reason", "HTTP/1.1 200 \xC3\xA9t\xE9\r\n\r\n", 200, {}},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", std::nullopt, {}},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt, {}},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, {}},
      {"status below 100", "HTTP/1.1 099 x\r\n\r\n", std::nullopt, {}},
      {"another protocol", "ICY 200 OK\r\n\r\n", std::nullopt, {}},
      {"a lone LF in a value", "HTTP/1.1 200 OK\r\nA: b\nContent-Length: 5\r\n\r\n", std::nullopt, {}},
      {"a lone CR in a value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", std::nullopt, {}},
      {"NUL", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25), std::nullopt, {}},
      {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", std::nullopt, {}},
      {"no colon", "HTTP/1.1 200 OK\r\nA b\r\n\r\n", std::nullopt, {}},
      {"empty name", "HTTP/1.1 200 OK\r\n: b\r\n\r\n", std::nullopt, {}},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", std::nullopt, {}},
      {"no end", "HTTP/1.1 200 OK\r\n", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = HttpResponseHead::parse(c.bytes);
    // has_value is compared first, so the dereferences below only run for heads that parsed.
    ASSERT_EQ(head.has_value(), c.status.has_value());
    if (head) {
      EXPECT_EQ(head->status, *c.status);
      EXPECT_EQ(head->headers, c.headers);
    }
  }
}

TEST(HttpResponseHead, FramesTheBody) {
  struct Case {
    const char* name;
    std::string head;
    bool to_head;
    std::optional<BodyFraming> expected;
  };
  // An answer to HEAD, a 204 and a 304 have no body, whatever their headers say. A response whose
  // last coding is not chunked, or that has no framing header, runs until the close. A request
  // with such a coding is refused instead.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, bytes(5)},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, bytes(0)},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, no_body},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, no_body},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, no_body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false, chunked},
      {"another coding last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, to_close},
      {"neither", "HTTP/1.0 200 OK\r\n\r\n", false, to_close},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, std::nullopt},
      {"no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", false, std::nullopt},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = HttpResponseHead::parse(c.head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->framing(c.to_head), c.expected);
  }
}

TEST(HttpResponseHead, IsPassedOnWithConnectionClose) {
  auto head = HttpResponseHead::parse(
      "HTTP/1.1 200  OK\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\nX-Hop: 1\r\nDate: today\r\n"
      "Upgrade: h2c\r\nTrailer: X\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(head);
  // Connection, every header it names (here X-Hop), Keep-Alive, Upgrade, Trailer, Proxy-Connection
  // and TE are dropped. The status line is kept byte for byte, including its double space, and
  // Connection: close is appended last.
  EXPECT_EQ(head->forwarded(), "HTTP/1.1 200  OK\r\nDate: today\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  // An interim response says nothing about the connection.
  auto interim = HttpResponseHead::parse("HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\nX: y\r\n\r\n");
  ASSERT_TRUE(interim);
  // The interim head gets no Connection: close, but its Connection header is still dropped.
  EXPECT_EQ(interim->forwarded(), "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n");
}

// A stream that starts with a chunked body: fed at once and one byte at a time, the reader takes
// exactly `body` (or all of the stream while the body has not ended), or finds it broken.
struct ChunkCase {
  const char* name;
  std::string body;
  std::string after;  // the stream's bytes after the body
  // Read only when the case is not broken.
  bool ended = true;
  bool broken = false;
};

TEST(BodyReader, FindsTheEndOfAChunkedBody) {
  const std::string end = "0\r\n\r\n";
  // Leading zeros do not count against the size's limit. Sixteen F's, the largest 64-bit size, is
  // accepted and waits for its data, while 1 followed by 16 zeros, which is 16^16, is refused.
  const std::vector<ChunkCase> cases = {
      {"one chunk", "5\r\nhello\r\n" + end, "GET / HTTP/1.1\r\n\r\n"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n" + end, "x"},
      {"extensions and blanks", "5 ;a=b; c=\"d\"\r\nhello\r\n0;last\r\n\r\n", "x"},
      {"hex in either case", "A\r\n0123456789\r\na\r\n0123456789\r\n" + end, ""},
      {"leading zeros", "0000000000000000005\r\nhello\r\n" + end, ""},
      {"trailer section", "5\r\nhello\r\n0\r\nX: y\r\nZ: w\r\n\r\n", "after"},
      {"CR LF inside the data", "4\r\n\r\n\r\n\r\n" + end, ""},
      {"not ended yet", "5\r\nhel", "", false},
      {"last chunk without its empty line", "5\r\nhello\r\n0\r\n", "", false},
      {"a size without data yet", "FFFFFFFFFFFFFFFF\r\n", "", false},
      {"no size", "\r\nhello\r\n", "", false, true},
      {"not hex", "x\r\n", "", false, true},
      {"a lone LF after the size", "5\nhello\r\n" + end, "", false, true},
      {"a lone CR after the size", "5\rhello\r\n" + end, "", false, true},
      {"data longer than its size", "5\r\nhello!\r\n" + end, "", false, true},
      {"a lone LF after the data", "5\r\nhello\n" + end, "", false, true},
      {"17 digits", "10000000000000000\r\n", "", false, true},
      {"a control character in an extension", std::string("5;a\0\r\nhello\r\n", 13) + end, "", false, true},
      {"a lone LF in the trailer", "0\r\nX: y\n\r\n", "", false, true},
      {"a lone LF for the last line", "0\r\n\n", "", false, true},
      {"an extension line too long", "5;" + std::string(5000, 'a') + "\r\n", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = c.body + c.after;
    BodyReader whole(chunked);
    // The reader must stop right after the body, so taken equals the body's size and none of the
    // after bytes are taken.
    const auto taken = whole.take(stream);
    BodyReader bytewise(chunked);
    // The total turns to nullopt at the first failed single-byte take. The sum must equal the
    // whole take however the input is split.
    std::optional<std::size_t> total = 0;
    for (char byte : stream) {
      const auto one = bytewise.take(std::string_view(&byte, 1));
      if (!one) {
        total = std::nullopt;
        break;
      }
      *total += *one;
    }
    if (c.broken) {
      EXPECT_FALSE(taken);
      EXPECT_FALSE(total);
      continue;
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(total);
    EXPECT_EQ(*taken, c.body.size());
    EXPECT_EQ(*total, c.body.size());
    EXPECT_EQ(whole.done(), c.ended);
    EXPECT_EQ(bytewise.done(), c.ended);
    // For a chunked reader, ends_at_close is true only once the body has ended.
    EXPECT_EQ(whole.ends_at_close(), c.ended);
  }
}

TEST(BodyReader, CountsLengthsAndRunsToTheClose) {
  BodyReader five(bytes(5));
  EXPECT_FALSE(five.done());
  // A length reader takes no more than remains: 3 bytes of "abc", then 2 of "defgh" to make 5,
  // then nothing.
  EXPECT_EQ(five.take("abc"), 3U);
  EXPECT_EQ(five.take("defgh"), 2U);
  EXPECT_TRUE(five.done());
  EXPECT_EQ(five.take("more"), 0U);

  BodyReader none(no_body);
  EXPECT_TRUE(none.done());
  EXPECT_EQ(none.take("GET / HTTP/1.1"), 0U);

  // Takes every byte and never reports done, since only the close ends this body.
  BodyReader rest(to_close);
  EXPECT_EQ(rest.take("everything"), 10U);
  EXPECT_FALSE(rest.done());
  EXPECT_TRUE(rest.ends_at_close());
  EXPECT_FALSE(BodyReader(bytes(1)).ends_at_close());
}

TEST(BodyReader, PassesOverTheBytesWithNothingToLookAt) {
  // A chunk's data (not its size line, CR LF or trailer) and the rest of a length: what a reader
  // may let pass unseen, after which it reads on where those bytes ended.
  BodyReader coded(chunked);
  EXPECT_EQ(coded.opaque_left(), 0U);
  // "a\r\n" is a 3-byte size line for 10 data bytes. With 4 data bytes after it, 7 bytes are taken
  // and 10 - 4 = 6 are left opaque.
  EXPECT_EQ(coded.take("a\r\n0123"), 7U);
  EXPECT_EQ(coded.opaque_left(), 6U);
  // skip stands for 6 data bytes that passed elsewhere. The reader then expects the CR LF that
  // follows the data.
  coded.skip(6);
  EXPECT_EQ(coded.opaque_left(), 0U);
  // The CR LF plus the 3-byte size line "3\r\n" make 5 bytes, which leaves 3 opaque data bytes.
  EXPECT_EQ(coded.take("\r\n3\r\n"), 5U);
  EXPECT_EQ(coded.opaque_left(), 3U);
  coded.skip(3);
  EXPECT_FALSE(coded.take("x\r\n0\r\n\r\n"));  // the skipped data must be followed by CR LF

  BodyReader again(chunked);
  // The 3-byte size line and 2 data bytes are taken. skip(3) then covers the remaining 3 data
  // bytes, and the next 7 bytes close the body, leaving "after".
  ASSERT_EQ(again.take("5\r\nhe"), 5U);
  again.skip(3);
  EXPECT_EQ(again.take("\r\n0\r\n\r\nafter"), 7U);
  EXPECT_TRUE(again.done());

  BodyReader five(bytes(5));
  EXPECT_EQ(five.take("ab"), 2U);
  // For a length body, the opaque bytes are the rest of it: 5 - 2 = 3.
  EXPECT_EQ(five.opaque_left(), 3U);
  five.skip(3);
  EXPECT_TRUE(five.done());
  // A reader that runs to the close reports no opaque bytes.
  EXPECT_EQ(BodyReader(to_close).opaque_left(), 0U);
}

}  // namespace
}  // namespace lanternquill::proxy
