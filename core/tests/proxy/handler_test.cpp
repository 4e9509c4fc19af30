#include "proxy/handler.hpp"
#include "proxy/detail/connection.hpp"
#include "scripted_stream.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace lanternquill::proxy {
namespace {

using testing::ScriptedStream;
using testing::Transcript;

const std::string not_a_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 50\r\nConnection: close\r\n\r\n"
    "lanternquill: not an HTTP or SOCKS5 proxy request\n";
const std::string usage_body =
    "lanternquill: use this address as an HTTP proxy, e.g. curl -x http://127.0.0.1:<port> https://example.com\n";
const std::string wrong_password =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"lanternquill\"\r\n"
    "Content-Type: text/plain\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
    "lanternquill: wrong or missing proxy password\n";
const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";

std::string b(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string socks_reply(int code) { return b({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// What the fake dial answers: a failure, or an upstream that sends these chunks and then ends.
using DialPlan = std::variant<UpstreamError, std::vector<std::string>>;

struct DialLog {
  std::vector<std::pair<std::string, std::uint16_t>> calls;
  std::shared_ptr<Transcript> upstream = std::make_shared<Transcript>();
  DialPlan plan = std::vector<std::string>{};
  ScriptedStream::End end = ScriptedStream::End::eof;  // of the upstream, after its chunks
};

boost::asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>, UpstreamError>> fake_dial(
    std::shared_ptr<DialLog> log, std::string host, std::uint16_t port) {
  log->calls.emplace_back(std::move(host), port);
  if (const auto* failure = std::get_if<UpstreamError>(&log->plan)) {
    co_return *failure;
  }
  co_return std::make_unique<ScriptedStream>(std::get<std::vector<std::string>>(log->plan), log->upstream, log->end);
}

struct Served {
  std::shared_ptr<Transcript> client = std::make_shared<Transcript>();
  std::shared_ptr<DialLog> dial = std::make_shared<DialLog>();
};

class HandlerTest : public ::testing::Test {
 protected:
  Served serve(std::vector<std::string> chunks, std::optional<std::string> password = std::nullopt,
               DialPlan plan = std::vector<std::string>{}, ScriptedStream::End end = ScriptedStream::End::eof) {
    Served served;
    served.dial->plan = std::move(plan);
    served.dial->end = end;
    ServeOptions options = options_;
    options.dialer = [log = served.dial](std::string host, std::uint16_t port) {
      return fake_dial(log, std::move(host), port);
    };
    auto stream = std::make_unique<ScriptedStream>(std::move(chunks), served.client, client_end_);
    ConnectionSettings settings{std::move(password), false};
    UpstreamProvider provider = [] { return Upstream{"Phone", std::string("lo"), std::nullopt, "advice"}; };
    testing::run_async(runtime_, proxy::serve_client(std::move(stream), settings, provider, options));
    return served;
  }

  ServeOptions options_;  // what each connection is given, besides the fake dial
  ScriptedStream::End client_end_ = ScriptedStream::End::eof;
  runtime::Runtime runtime_{2};
};

TEST_F(HandlerTest, AClientThatClosesAtOnceGetsNothing) {
  auto served = serve({});
  EXPECT_EQ(served.client->written, "");
  EXPECT_TRUE(served.dial->calls.empty());
}

TEST_F(HandlerTest, ConnectDialsRepliesAndRelaysBothWays) {
  auto served = serve({"CONNECT web1:8443 HTTP/1.1\r\nHost: web1\r\n\r\nclient-hello", "more"}, std::nullopt,
                      std::vector<std::string>{"server-hello", "bye"});
  ASSERT_EQ(served.dial->calls.size(), 1U);
  EXPECT_EQ(served.dial->calls[0], (std::pair<std::string, std::uint16_t>{"web1", 8443}));
  EXPECT_EQ(served.client->written, established + "server-hellobye");
  EXPECT_EQ(served.dial->upstream->written, "client-hellomore");
  // Each side's end reached the other side as the end of its sending half.
  EXPECT_TRUE(served.client->shut_down);
  EXPECT_TRUE(served.dial->upstream->shut_down);
}

TEST_F(HandlerTest, AnAbsoluteUriRequestIsRewrittenAndGetsNoReplyOfItsOwn) {
  auto served = serve({"GET http://web1/x HTTP/1.1\r\nHost: web1\r\nProxy-Connection: keep-alive\r\n\r\n"},
                      std::nullopt, std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\nok"});
  EXPECT_EQ(served.dial->upstream->written, "GET /x HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(served.client->written, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok");
}

TEST_F(HandlerTest, AnAbsoluteUriRequestGetsOneResponseAndNothingElseReachesTheOrigin) {
  using End = ScriptedStream::End;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto bad_gateway = [](const std::string& text) { return proxy::response(502, "Bad Gateway", "lanternquill: " + text + "\n"); };
  const std::string invalid = bad_gateway("web1:80 sent a response that is not valid HTTP/1.1");
  struct Case {
    const char* name;
    std::vector<std::string> client;
    std::vector<std::string> origin;
    End origin_end;
    std::string to_client;
    std::string to_origin;
  };
  const std::vector<Case> cases = {
      {"an origin that keeps its connection open, and a second request for another host",
       {"GET http://web1/a HTTP/1.1\r\nHost: web1\r\n\r\nGET http://web2/b HTTP/1.1\r\nHost: web2\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\nok"},
       End::hang, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "GET /a HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"a chunked response exactly, without what the origin sent after it",
       {"GET http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
       End::hang, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\nX: y\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"a response until the origin closes", {"GET http://web1/ HTTP/1.0\r\n\r\n"},
       {"HTTP/1.0 200 OK\r\n\r\nall", " of it"}, End::eof, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nall of it",
       "GET / HTTP/1.0\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"HEAD has no body", {"HEAD http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, End::hang,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n",
       "HEAD / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"204 has no body", {"GET http://web1/ HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}, End::hang,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"304 has no body", {"GET http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}, End::hang,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"interim responses come first",
       {"POST http://web1/u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "data"},
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, End::hang,
       "HTTP/1.1 100 Continue\r\n\r\n" + ok,
       "POST /u HTTP/1.1\r\nHost: web1\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndata"},
      {"a body by its length, and not the request after it",
       {"POST http://web1/u HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cdeGET http://web2/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, End::hang, ok,
       "POST /u HTTP/1.1\r\nHost: web1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde"},
      {"a chunked body, and not the request after it",
       {"POST http://web1/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, End::hang, ok,
       "POST /u HTTP/1.1\r\nHost: web1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a malformed chunked body", {"POST http://web1/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd"},
       {}, End::hang, proxy::response(400, "Bad Request", "lanternquill: the request's chunked body is malformed\n"), ""},
      {"a client that leaves during its body", {"POST http://web1/u HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}, {},
       End::hang, "", "POST /u HTTP/1.1\r\nHost: web1\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabc"},
      {"no response", {"GET http://web1/ HTTP/1.1\r\n\r\n"}, {}, End::eof,
       bad_gateway("web1:80 closed the connection without a complete response"),
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"a reset before the response", {"GET http://web1:8080/ HTTP/1.1\r\n\r\n"}, {"HTTP/1.1 200"}, End::reset,
       bad_gateway("reading the response of web1:8080 failed: Connection reset by peer"),
       "GET / HTTP/1.1\r\nHost: web1:8080\r\nConnection: close\r\n\r\n"},
      {"a response head too large", {"GET http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')}, End::hang,
       bad_gateway("the response head of web1:80 is larger than 65536 bytes"),
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"no HTTP", {"GET http://web1/ HTTP/1.1\r\n\r\n"}, {"SSH-2.0\r\n\r\n"}, End::hang, invalid,
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"a switch of protocols nobody asked for", {"GET http://web1/ HTTP/1.1\r\nUpgrade: h2c\r\n\r\n"},
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"}, End::hang, invalid,
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"two lengths", {"GET http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, End::hang, invalid,
       "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
      {"an interim response, then a broken chunked body", {"GET http://web1/ HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, End::hang,
       "HTTP/1.1 103 Early Hints\r\n\r\n" + invalid, "GET / HTTP/1.1\r\nHost: web1\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(c.client, std::nullopt, c.origin, c.origin_end);
    ASSERT_EQ(served.dial->calls.size(), 1U);
    EXPECT_EQ(served.client->written, c.to_client);
    EXPECT_EQ(served.dial->upstream->written, c.to_origin);
    EXPECT_TRUE(served.client->shut_down);
  }
}

TEST_F(HandlerTest, AnAbsoluteUriRequestWhoseBodyCannotBeFramedIsRefused) {
  const std::string refused = proxy::response(
      400, "Bad Request", "lanternquill: the request's Content-Length or Transfer-Encoding does not tell where its body ends\n");
  for (const std::string headers : {"Content-Length: 5x\r\n", "Content-Length: 1\r\nContent-Length: 2\r\n",
                                    "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked, chunked\r\n"}) {
    SCOPED_TRACE(headers);
    auto served = serve({"POST http://web1/ HTTP/1.1\r\n" + headers + "\r\n"});
    EXPECT_EQ(served.client->written, refused);
    EXPECT_TRUE(served.dial->calls.empty());
  }
}

TEST_F(HandlerTest, RefusesWhatIsNoProxyRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string reply_start;
  };
  const std::vector<Case> cases = {
      {"origin form", {"GET /path HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 Bad Request\r\n"},
      {"fewer than two spaces", {"\x01\x02garbage\r\n\r\n"}, not_a_request},
      {"not UTF-8", {"GET /\xFF x\r\n\r\n"}, not_a_request},
      {"socks4 is read as HTTP", {b({4, 1, 0, 80, 127, 0, 0, 1, 0})}, not_a_request},
      {"stops before the head ends", {"GET / HTTP/1.1\r\n"}, not_a_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(c.chunks);
    EXPECT_EQ(served.client->written.substr(0, c.reply_start.size()), c.reply_start);
    EXPECT_TRUE(served.dial->calls.empty());
  }
  auto served = serve({"GET /path HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(served.client->written, proxy::response(400, "Bad Request", usage_body));
  EXPECT_NE(served.client->written.find("Connection: close\r\n\r\n"), std::string::npos);
}

TEST_F(HandlerTest, FirstBytesThatCannotBeginARequestLineAreRefusedAtOnce) {
  // The client sends these bytes and then waits; only a refusal at once answers it before the
  // request limit, which outlasts the test.
  options_.request_limit = std::chrono::hours(1);
  options_.drain_time = std::chrono::milliseconds(1);
  client_end_ = ScriptedStream::End::hang;
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"SOCKS4", b({4, 1, 0, 80, 127, 0, 0, 1, 0})},
      {"a TLS ClientHello", b({0x16, 3, 1, 0, 0xC8, 1, 0, 0})},
      {"a space first", " GET / HTTP/1.1\r\n"},
      {"a line end first", "\r\n"},
      {"a NUL byte", b({0})},
      {"DEL", b({0x7F})},
      {"a control byte in the method", "GE\x01T / HTTP/1.1\r\n"},
      {"a tab after the method", "GET\t/ HTTP/1.1\r\n"},
      {"a byte above ASCII", "G\xC3\xA9T"},
  };
  for (const auto& [name, prefix] : refused) {
    SCOPED_TRACE(name);
    auto served = serve({prefix});
    EXPECT_EQ(served.client->written, not_a_request);
    EXPECT_TRUE(served.dial->calls.empty());
  }

  // A method that arrives a byte or a few at a time is read on to its head.
  client_end_ = ScriptedStream::End::eof;
  const std::vector<std::pair<std::vector<std::string>, std::string>> accepted = {
      {{"G", "ET /x HTTP/1.1\r\n\r\n"}, proxy::response(400, "Bad Request", usage_body)},
      {{"M-SEARCH", " * HTTP/1.1\r\n\r\n"}, proxy::response(400, "Bad Request", usage_body)},
      {{"CONN", "ECT web1:443 HTTP/1.1\r\n\r\n"}, established},
  };
  for (const auto& [chunks, reply] : accepted) {
    SCOPED_TRACE(chunks.front());
    auto served = serve(chunks);
    EXPECT_EQ(served.client->written, reply);
  }
}

TEST_F(HandlerTest, AReplyThatEndsTheConnectionIsFollowedByShutdownAndDrain) {
  auto served = serve({"GET / HTTP/1.1\r\n\r\n", "late body 1", "late body 2"});
  ASSERT_GE(served.client->events.size(), 2U);
  EXPECT_EQ(served.client->written, proxy::response(400, "Bad Request", usage_body));
  // The reply, then the end of the sending half, then what the client still sent is read.
  const auto shutdown = std::find(served.client->events.begin(), served.client->events.end(), "shutdown");
  ASSERT_NE(shutdown, served.client->events.end());
  EXPECT_EQ(served.client->read, "GET / HTTP/1.1\r\n\r\nlate body 1late body 2");
}

TEST_F(HandlerTest, HeadLimitIsTestedBeforeEachRead) {
  // 65535 bytes buffered without the end: one more read is made, and the head completes in it.
  const std::string start = "CONNECT web1:443 HTTP/1.1\r\nX: ";
  auto filler = [&](std::size_t total) { return start + std::string(total - start.size(), 'a'); };
  {
    auto served = serve({filler(65535), "\r\n\r\n"});
    EXPECT_EQ(served.dial->calls.size(), 1U);
    EXPECT_EQ(served.client->written.substr(0, established.size()), established);
  }
  // 65536 bytes buffered: refused without another read.
  {
    auto served = serve({filler(65536), "\r\n\r\n"});
    EXPECT_TRUE(served.dial->calls.empty());
    EXPECT_EQ(served.client->written, not_a_request);
    const auto reply = std::find(served.client->events.begin(), served.client->events.end(), "write:" + not_a_request);
    ASSERT_NE(reply, served.client->events.end());
    // Four reads of 16384 bytes came before the reply; the terminator was read only by the drain.
    EXPECT_EQ(std::count_if(served.client->events.begin(), reply, [](const std::string& e) { return e == "read:16384"; }), 4);
  }
  // A terminator inside the read that crosses 65536 bytes still completes the head.
  {
    auto served = serve({filler(60000), std::string(10000, 'b') + "\r\n\r\n"});
    EXPECT_EQ(served.dial->calls.size(), 1U);
  }
  // 70000 bytes without an end get the 400 reply once 65536 bytes are buffered.
  {
    std::vector<std::string> chunks(14, std::string(5000, 'x'));
    auto served = serve(chunks);
    EXPECT_EQ(served.client->written, not_a_request);
  }
  // The terminator split across two reads is found in the whole buffer.
  {
    auto served = serve({"CONNECT web1:443 HTTP/1.1\r\n\r", "\n"});
    EXPECT_EQ(served.dial->calls.size(), 1U);
  }
}

TEST_F(HandlerTest, HttpProxyAuthenticationIsExact) {
  // base64("lanternquill:abc") = bGFudGVybnF1aWxsOmFiYw==
  struct Case {
    const char* name;
    std::string header;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exact", "Proxy-Authorization: Basic bGFudGVybnF1aWxsOmFiYw==\r\n", true},
      {"name in any case", "PROXY-AUTHORIZATION: Basic bGFudGVybnF1aWxsOmFiYw==\r\n", true},
      {"surrounding blanks are trimmed", "Proxy-Authorization:   Basic bGFudGVybnF1aWxsOmFiYw==  \r\n", true},
      {"lower-case scheme", "Proxy-Authorization: basic bGFudGVybnF1aWxsOmFiYw==\r\n", false},
      {"two spaces", "Proxy-Authorization: Basic  bGFudGVybnF1aWxsOmFiYw==\r\n", false},
      {"no padding", "Proxy-Authorization: Basic bGFudGVybnF1aWxsOmFiYw\r\n", false},
      {"other user", "Proxy-Authorization: Basic dXNlcjphYmM=\r\n", false},
      {"wrong password", "Proxy-Authorization: Basic bGFudGVybnF1aWxsOmFiZA==\r\n", false},
      {"missing", "", false},
      {"first header wins", "Proxy-Authorization: Basic eA==\r\nProxy-Authorization: Basic bGFudGVybnF1aWxsOmFiYw==\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve({"CONNECT web1:443 HTTP/1.1\r\n" + c.header + "\r\n"}, "abc");
    EXPECT_EQ(served.dial->calls.size(), c.accepted ? 1U : 0U);
    EXPECT_EQ(served.client->written.substr(0, c.accepted ? established.size() : wrong_password.size()),
              c.accepted ? established : wrong_password);
  }
  // Authentication comes before the destination is looked at; without a password the header is ignored.
  EXPECT_EQ(serve({"GET /x HTTP/1.1\r\n\r\n"}, "abc").client->written, wrong_password);
  EXPECT_EQ(serve({"CONNECT web1:443 HTTP/1.1\r\nProxy-Authorization: x\r\n\r\n"}).dial->calls.size(), 1U);
}

TEST_F(HandlerTest, DialFailuresGive502WithTheirText) {
  const std::vector<UpstreamError> failures = {
      {UpstreamError::NoLink, "Phone has no Personal Hotspot link: Plug Phone in with USB. The URLs stay the same."},
      {UpstreamError::Private, "127.0.0.1 is a private or local address"},
      {UpstreamError::Unreachable, "cannot resolve web1 through Phone: no IPv4 address"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.message);
    auto served = serve({"CONNECT web1:443 HTTP/1.1\r\n\r\n"}, std::nullopt, failure);
    const std::string body = "lanternquill: " + failure.message + "\n";
    EXPECT_EQ(served.client->written, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
}

TEST_F(HandlerTest, Socks5MethodNegotiation) {
  struct Case {
    const char* name;
    std::string greeting;
    std::optional<std::string> password;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"local, no authentication", b({5, 1, 0}), std::nullopt, b({5, 0})},
      {"local, password only", b({5, 1, 2}), std::nullopt, b({5, 0xFF})},
      {"relayed, both offered", b({5, 2, 0, 2}), "pw", b({5, 2})},
      {"relayed, no authentication only", b({5, 1, 0}), "pw", b({5, 0xFF})},
      {"no methods", b({5, 0}), std::nullopt, b({5, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve({c.greeting}, c.password);
    EXPECT_EQ(served.client->written, c.reply);
  }
}

TEST_F(HandlerTest, Socks5UsernamePasswordAuthentication) {
  const std::string request = b({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
  auto auth = [](int version, const std::string& user, const std::string& password) {
    return b({version, static_cast<int>(user.size())}) + user + b({static_cast<int>(password.size())}) + password;
  };
  struct Case {
    const char* name;
    std::string negotiation;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right", auth(1, "lanternquill", "pw"), true},
      {"version 5", auth(5, "lanternquill", "pw"), false},
      {"other user", auth(1, "lanternquil", "pw"), false},
      {"longer password", auth(1, "lanternquill", "pw2"), false},
      {"empty password", auth(1, "lanternquill", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve({b({5, 1, 2}), c.negotiation, request}, "pw");
    EXPECT_EQ(served.client->written.substr(0, 4), b({5, 2, 1, c.accepted ? 0 : 1}));
    EXPECT_EQ(served.dial->calls.size(), c.accepted ? 1U : 0U);
  }
}

TEST_F(HandlerTest, Socks5RequestsAndTheirReplies) {
  const std::string hello = b({5, 1, 0});
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    DialPlan plan;
    std::string reply;
    std::optional<std::pair<std::string, std::uint16_t>> dialled;
  };
  const UpstreamError no_link{UpstreamError::NoLink, "x"};
  const UpstreamError refused{UpstreamError::Private, "x"};
  const UpstreamError unreachable{UpstreamError::Unreachable, "x"};
  const std::vector<std::string> upstream;
  const std::vector<Case> cases = {
      {"IPv4", {hello, b({5, 1, 0, 1, 192, 0, 2, 1, 1, 187})}, upstream, socks_reply(0), std::pair{"192.0.2.1", 443}},
      {"domain", {hello, b({5, 1, 0, 3, 4}) + "web1" + b({0, 80})}, upstream, socks_reply(0), std::pair{"web1", 80}},
      {"IPv6", {hello, b({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
       upstream, socks_reply(0), std::pair{"2001:db8::1", 8080}},
      {"invalid UTF-8 domain", {hello, b({5, 1, 0, 3, 3, 'a', 0xFF, 'b', 0, 1})}, upstream, socks_reply(0),
       std::pair{"a\xEF\xBF\xBD" "b", 1}},
      {"empty domain", {hello, b({5, 1, 0, 3, 0, 1, 187})}, unreachable, socks_reply(4), std::pair{"", 443}},
      {"no link", {hello, b({5, 1, 0, 1, 1, 2, 3, 4, 0, 80})}, no_link, socks_reply(3), std::pair{"1.2.3.4", 80}},
      {"private", {hello, b({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})}, refused, socks_reply(2), std::pair{"127.0.0.1", 80}},
      {"unreachable", {hello, b({5, 1, 0, 1, 1, 2, 3, 4, 0, 80})}, unreachable, socks_reply(4),
       std::pair{"1.2.3.4", 80}},
      {"BIND", {hello, b({5, 2, 0, 1, 1, 2, 3, 4, 0, 80})}, upstream, socks_reply(7), std::nullopt},
      {"UDP ASSOCIATE", {hello, b({5, 3, 0, 1, 1, 2, 3, 4, 0, 80})}, upstream, socks_reply(7), std::nullopt},
      {"address type 5", {hello, b({5, 1, 0, 5})}, upstream, socks_reply(8), std::nullopt},
      {"version and reserved bytes are not examined", {hello, b({4, 1, 9, 1, 1, 2, 3, 4, 0, 80})}, upstream,
       socks_reply(0), std::pair{"1.2.3.4", 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(c.chunks, std::nullopt, c.plan);
    EXPECT_EQ(served.client->written, b({5, 0}) + c.reply);
    if (c.dialled) {
      ASSERT_EQ(served.dial->calls.size(), 1U);
      EXPECT_EQ(served.dial->calls[0], *c.dialled);
    } else {
      EXPECT_TRUE(served.dial->calls.empty());
    }
  }
}

TEST_F(HandlerTest, Socks5RepliesComeOnlyWhenTheirBytesArrived) {
  // One byte per read: the method reply follows the last method byte, the request reply the
  // last port byte; an unknown address type is refused right after the 4-byte header.
  std::vector<std::string> chunks;
  for (char c : b({5, 1, 0}) + b({5, 1, 0, 1, 1, 2, 3, 4, 0, 80})) {
    chunks.emplace_back(1, c);
  }
  auto served = serve(chunks);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.emplace_back("read:1");
  }
  expected.push_back("write:" + b({5, 0}));
  for (int i = 0; i < 10; ++i) {
    expected.emplace_back("read:1");
  }
  expected.push_back("write:" + socks_reply(0));
  ASSERT_GE(served.client->events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(served.client->events.begin(), served.client->events.begin() + 15), expected);

  chunks.clear();
  for (char c : b({5, 1, 0}) + b({5, 1, 0, 9}) + "unread") {
    chunks.emplace_back(1, c);
  }
  served = serve(chunks);
  ASSERT_GE(served.client->events.size(), 9U);
  EXPECT_EQ(served.client->events[8], "write:" + socks_reply(8));
}

TEST_F(HandlerTest, Socks5BytesSentWithTheRequestGoUpstreamFirst) {
  auto served = serve({b({5, 1, 0}) + b({5, 1, 0, 3, 4}) + "web1" + b({0, 80}) + "GET / HTTP/1.1\r\n\r\n", "tail"},
                      std::nullopt, std::vector<std::string>{"response"});
  EXPECT_EQ(served.dial->upstream->written, "GET / HTTP/1.1\r\n\r\ntail");
  EXPECT_EQ(served.client->written, b({5, 0}) + socks_reply(0) + "response");
}

TEST_F(HandlerTest, ReadExactKeepsLaterBytesAndFailsAtAnEarlyEnd) {
  auto transcript = std::make_shared<Transcript>();
  ClientConn conn{std::make_unique<ScriptedStream>(std::vector<std::string>{"ab", "cdef"}, transcript), {}};
  auto run = [&](std::size_t n) { return testing::run_async(runtime_, proxy::read_exact(conn, n)); };
  EXPECT_EQ(run(0).value(), "");
  EXPECT_EQ(run(3).value(), "abc");
  EXPECT_EQ(conn.buffer, "def");
  EXPECT_EQ(run(2).value(), "de");
  EXPECT_FALSE(run(2).has_value());
}

}  // namespace
}  // namespace lanternquill::proxy
