/*
 * Drives tunnel::api_request against a TestRelay on loopback TLS and checks what reaches the relay
 * and what comes back. An ApiClient is built from the relay's settings and a pause function from
 * FakePauses; that pause function records each wait instead of sleeping, and the relay stamps
 * requests with the same fake clock. Each test can therefore check request headers, retry counts,
 * the exact pauses and the offset of each attempt without any real delay. Further tests cover
 * certificate refusal, per-attempt time limits, the reply size bound, stopping through a stop
 * token, and the real sleep_unless_stopped.
 */
#include "tunnel/detail/api.hpp"

#include "tunnel/support.hpp"
#include "tunnel/test_relay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace lanternquill::tunnel {
namespace {

using json = nlohmann::ordered_json;
using testing::FakePauses;
using testing::Milliseconds;
using testing::RelayCall;
using testing::RelayReply;
using testing::TestRelay;

// The five waits between six attempts, each double the one before. A call that makes n attempts
// takes the first n - 1 of them, so one attempt takes none.
const std::vector<Milliseconds> all_pauses{Milliseconds(250), Milliseconds(500), Milliseconds(1000),
                                           Milliseconds(2000), Milliseconds(4000)};

// Holds one FakePauses for the whole test, so the relay's clock and the client's pauses run on the
// same fake time.
class Api : public ::testing::Test {
 protected:
  // Options with the relay's clock tied to pauses_, so a request's time can be turned into an
  // offset from the start of the test.
  TestRelay::Options relay_options() {
    TestRelay::Options options;
    options.clock = [this] { return pauses_.now(); };
    return options;
  }

  // An ApiClient whose pauses are recorded in pauses_ instead of slept.
  tunnel::ApiClient client(const tunnel::RelaySettings& settings) {
    tunnel::ApiClient made{settings, pauses_.pause()};
    return made;
  }

  FakePauses pauses_;
};

// The replies are queued per call kind: the POST takes the submit reply and the GET takes the
// status reply.
TEST_F(Api, EveryRequestCarriesTheFixedHeadersAndGoesStraightToTheRelay) {
  TestRelay relay(relay_options());
  const auto api = client(relay.settings());
  relay.push_reply(RelayCall::submit, RelayReply{200, R"({"ok":true})"});
  relay.push_reply(RelayCall::status, RelayReply{200, R"({"ok":true})"});
  json body = json::object();
  body["csr"] = "text";
  // A proxy from the environment is not used: nothing listens there.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  // Only the POST carries a token and a body. The checks below show that a missing token means no
  // Authorization header, and a missing body means no Content-Type header.
  const auto posted = tunnel::api_request(api, "POST", "/api/tunnel/x/certificate", std::string("secret"), body);
  const auto got = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  // The variables are removed before any ASSERT can return early, so they cannot leak into later
  // tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(posted);
  ASSERT_TRUE(got);

  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2U);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/tunnel/x/certificate");
  EXPECT_EQ(post.header("User-Agent"), std::vector<std::string>{"lanternquill"});
  EXPECT_EQ(post.header("Authorization"), std::vector<std::string>{"Bearer secret"});
  EXPECT_EQ(post.header("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  // Host carries the relay's port, but the server name sent in the handshake (server_name) is the
  // bare host.
  EXPECT_EQ(post.header("Host"), std::vector<std::string>{"localhost:" + std::to_string(relay.port())});
  EXPECT_EQ(post.body, R"({"csr":"text"})");
  EXPECT_EQ(post.server_name, "localhost");

  const auto& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.header("Authorization").empty());
  EXPECT_TRUE(get.header("Content-Type").empty());
  EXPECT_EQ(get.header("User-Agent"), std::vector<std::string>{"lanternquill"});
  EXPECT_EQ(get.body, "");
}

// Each case gets its own FakePauses and relay, so the pauses and offsets start from zero. A
// failing result is compared with the whole message "{authority} {method} {path}: {detail}".
TEST_F(Api, RetriesFollowTheRulesOfEachPath) {
  struct Case {
    const char* name;
    const char* path;
    RelayCall call;
    std::vector<RelayReply> replies;
    std::size_t attempts;
    std::string result;  // the value's JSON, or the error's detail after "{relay} {method} {path}: "
    bool success;
  };
  // Builds a list of count copies of reply, for a relay that answers the same way on every
  // attempt.
  const auto times = [](std::size_t count, RelayReply reply) { return std::vector<RelayReply>(count, reply); };
  auto five_503_then_created = times(5, RelayReply{503, ""});
  five_503_then_created.push_back(RelayReply{201, R"({"tunnel":{"id":"x"}})"});
  auto five_429_then_message = times(5, RelayReply{429, ""});
  five_429_then_message.push_back(RelayReply{429, R"({"message":"slow down"})"});

  // Creation is retried on 503 and 525 but not on 500 or 502; the certificate call is retried on
  // 5xx and 429. A 4xx other than 429, or a 3xx, ends at once. The detail is the reply's "message"
  // when that is a string, even an empty one, and "HTTP {code}" otherwise.
  const std::vector<Case> cases{
      {"creation is not retried on 502", "/api/tunnel", RelayCall::create, times(6, {502, ""}), 1, "HTTP 502", false},
      {"creation is not retried on 500", "/api/tunnel", RelayCall::create, times(6, {500, ""}), 1, "HTTP 500", false},
      {"creation is retried on 503", "/api/tunnel", RelayCall::create, five_503_then_created, 6,
       R"({"tunnel":{"id":"x"}})", true},
      {"creation is retried on 525", "/api/tunnel", RelayCall::create, times(6, {525, ""}), 6, "HTTP 525", false},
      {"a certificate call is retried on 502", "/api/tunnel/x/certificate", RelayCall::status, times(6, {502, ""}), 6,
       "HTTP 502", false},
      {"429 every time ends with the last message", "/api/tunnel/x/certificate", RelayCall::status,
       five_429_then_message, 6, "slow down", false},
      {"a 500 that is not JSON", "/api/tunnel/x/certificate", RelayCall::status,
       times(6, {500, "<html>oops</html>", "text/html"}), 6, "HTTP 500", false},
      {"a 404 ends at once with its message", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {404, R"({"message":"no such tunnel"})"}), 1, "no such tunnel", false},
      {"an empty message is the detail", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {400, R"({"message":""})"}), 1, "", false},
      {"a message that is no text is not", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {400, R"({"message":5})"}), 1, "HTTP 400", false},
      {"a redirect is not followed", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {301, R"({"message":"moved"})"}), 1, "moved", false},
      {"an empty 200 is an empty object", "/api/tunnel/x/certificate", RelayCall::status, times(1, {200, ""}), 1, "{}",
       true},
      {"a 204 is an empty object", "/api/tunnel/x/certificate", RelayCall::status, times(1, {204, ""}), 1, "{}", true},
      {"a 200 that is not JSON is null", "/api/tunnel/x/certificate", RelayCall::status, times(1, {200, "word"}), 1,
       "null", true},
      {"a 200 with a NUL byte after its JSON is null", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {200, std::string("{}\0{", 3)}), 1, "null", true},
      {"a 200 nested too deeply is null", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {200, std::string(65, '[') + std::string(65, ']')}), 1, "null", true},
      {"a 200 nested to the bound is read", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {200, std::string(64, '[') + std::string(64, ']')}), 1, std::string(64, '[') + std::string(64, ']'),
       true},
      {"a 200 that is not UTF-8 counts as empty", "/api/tunnel/x/certificate", RelayCall::status,
       times(1, {200, "\"\xFF\""}), 1, "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePauses pauses;
    TestRelay::Options options;
    options.clock = [&pauses] { return pauses.now(); };
    TestRelay relay(options);
    for (const auto& reply : c.replies) {
      relay.push_reply(c.call, reply);
    }
    const tunnel::ApiClient api{relay.settings(), pauses.pause()};
    // Status calls are GETs without a body; every other call is a POST of an empty object.
    const std::string method = c.call == RelayCall::status ? "GET" : "POST";
    const auto body = c.call == RelayCall::status ? std::optional<json>() : std::optional<json>(json::object());
    const auto result = tunnel::api_request(api, method, c.path, std::nullopt, body);

    const auto requests = relay.requests();
    EXPECT_EQ(requests.size(), c.attempts);
    // For example, attempts 6 expects all five pauses, and attempts 1 expects an empty list.
    const std::vector<Milliseconds> expected_pauses(all_pauses.begin(),
                                                    all_pauses.begin() + static_cast<long>(c.attempts - 1));
    EXPECT_EQ(pauses.taken(), expected_pauses);
    // Each attempt follows the pause before it: 0, 0.25, 0.75, 1.75, 3.75 and 7.75 seconds.
    const std::vector<long> all_times{0, 250, 750, 1750, 3750, 7750};
    std::vector<long> seen;
    for (const auto& request : requests) {
      seen.push_back(pauses.offset_of(request.time));
    }
    EXPECT_EQ(seen, std::vector<long>(all_times.begin(), all_times.begin() + static_cast<long>(c.attempts)));
    if (c.success) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->dump(), c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "localhost:" + std::to_string(relay.port()) + " " + method + " " + c.path + ": " + c.result);
    }
  }
}

// A relay that cannot be reached counts as HTTP 0 and is retried like a retryable status: six
// attempts, all five pauses.
TEST_F(Api, AnUnreachableRelayGivesHttp0AfterSixAttempts) {
  tunnel::RelaySettings settings;
  {
    TestRelay gone;
    settings = gone.settings();
  }  // nothing listens on its port any more
  const auto result = tunnel::api_request(client(settings), "POST", "/api/tunnel", std::nullopt, json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "localhost:" + std::to_string(settings.port) + " POST /api/tunnel: HTTP 0");
  EXPECT_EQ(pauses_.taken(), all_pauses);
}

// A handshake that fails the check never reaches the relay's request log, so a refused case must
// add no request there.
TEST_F(Api, ARelayCertificateThatIsNotTrustedOrNotForTheHostIsRefused) {
  TestRelay relay(relay_options());
  TestRelay other;
  TestRelay::Options named_elsewhere = relay_options();
  named_elsewhere.dns_names = {"relay.elsewhere.test"};
  named_elsewhere.ip_addresses = {};
  TestRelay misnamed(named_elsewhere);
  TestRelay::Options out_of_date = relay_options();
  // A negative validity gives a certificate whose validity has already ended.
  out_of_date.valid_for = std::chrono::minutes(-1);
  TestRelay expired(out_of_date);

  // The relay's own settings, but trusting a different test CA, so its chain has no known issuer.
  auto untrusted = relay.settings();
  untrusted.trust_anchors = other.ca_pem();
  auto by_address_without_address = misnamed.settings("127.0.0.1");
  struct Case {
    const char* name;
    tunnel::RelaySettings settings;
    const TestRelay* relay;
    std::string detail;  // empty: accepted
  };
  // A refused certificate says why, in the words of the check.
  const std::vector<Case> cases{
      {"trusted and named", relay.settings(), &relay, ""},
      {"reached by its address", relay.settings("127.0.0.1"), &relay, ""},
      {"from another authority", untrusted, &relay, "HTTP 0 (unable to get local issuer certificate)"},
      {"for another name", misnamed.settings(), &misnamed, "HTTP 0 (hostname mismatch)"},
      {"without the address it is reached by", by_address_without_address, &misnamed,
       "HTTP 0 (IP address mismatch)"},
      {"expired", expired.settings(), &expired, "HTTP 0 (certificate has expired)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per relay, because several cases share the same relay.
    const auto before = c.relay->requests().size();
    const auto result = tunnel::api_request(client(c.settings), "GET", "/api/tunnel/x/certificate", std::nullopt,
                                            std::nullopt);
    const auto received = c.relay->requests().size() - before;
    if (c.detail.empty()) {
      EXPECT_EQ(received, 1U);  // answered 404 by the relay: no such tunnel
    } else {
      EXPECT_EQ(received, 0U);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.settings.authority() + " GET /api/tunnel/x/certificate: " + c.detail);
    }
  }
  // The last request that reached relay came from the "reached by its address" case, since later
  // cases go to misnamed and expired.
  EXPECT_EQ(relay.requests().back().server_name, "") << "no server name is sent for an address";
}

// All three calls share one relay, which answers status calls with its queued replies in order.
TEST_F(Api, EachAttemptHasItsTimeLimitAndAnUnreadBodyCountsAsEmpty) {
  TestRelay relay(relay_options());
  auto api = client(relay.settings());
  // A silent reply or a stalled body then ends its attempt after 300 ms of real time.
  api.attempt_limit = Milliseconds(300);

  RelayReply silent;
  silent.silent = true;
  relay.push_reply(RelayCall::status, silent);
  // The first attempt times out with no reply, one 250 ms pause follows, and the second attempt
  // gets this reply.
  relay.push_reply(RelayCall::status, RelayReply{200, R"({"late":true})"});
  const auto retried = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->dump(), R"({"late":true})");
  EXPECT_EQ(pauses_.taken(), std::vector<Milliseconds>{Milliseconds(250)});

  // The head arrives but the body never finishes: a 200 whose body was not read gives an empty
  // object and is not retried.
  RelayReply stalled{200, R"({"never":"complete"})"};
  stalled.stall_in_body = true;
  relay.push_reply(RelayCall::status, stalled);
  const auto empty = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->dump(), "{}");

  // With the body unread, the 404 has no message to give, so its detail falls back to "HTTP 404".
  RelayReply stalled_error{404, R"({"message":"never read"})"};
  stalled_error.stall_in_body = true;
  relay.push_reply(RelayCall::status, stalled_error);
  const auto failed = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().ends_with(": HTTP 404")) << failed.error().message();
}

TEST_F(Api, ABodyBeyond10MiBCountsAsEmpty) {
  TestRelay relay(relay_options());
  const auto api = client(relay.settings());
  // Two quotes plus max_reply_body - 2 letters make a JSON string of exactly max_reply_body bytes,
  // which is still read. The trailing space on the second reply makes it one byte over the bound.
  const std::string at_limit = "\"" + std::string(tunnel::max_reply_body - 2, 'a') + "\"";
  relay.push_reply(RelayCall::status, RelayReply{200, at_limit});
  relay.push_reply(RelayCall::status, RelayReply{200, at_limit + " "});
  const auto whole = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->is_string());
  const auto over = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->dump(), "{}");
}

// The stop token handed to the client is the one its pause function triggers.
TEST_F(Api, ACallOfAnAbandonedJobMakesNoFurtherAttempt) {
  TestRelay relay(relay_options());
  std::stop_source stop;
  // The pause after the 503 requests a stop instead of waiting, so the retry that would follow is
  // never made.
  tunnel::ApiClient api{relay.settings(), [&stop](Milliseconds, std::stop_token) { stop.request_stop(); },
                        stop.get_token()};
  relay.push_reply(RelayCall::status, RelayReply{503, ""});
  const auto result = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), tunnel::abandoned_text);
  EXPECT_EQ(relay.requests().size(), 1U);

  // With the token already stopped, the call returns an error before it sends anything.
  const auto none = tunnel::api_request(api, "GET", "/api/tunnel/x/certificate", std::nullopt, std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_EQ(relay.requests().size(), 1U);
}

// Uses real time: the first sleep must end early when it is stopped, and the second must run its
// full length.
TEST(RealPause, SleepsUnlessStopped) {
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  // Without the stop this would block for an hour; the one-minute bound below only shows that it
  // returned early.
  tunnel::sleep_unless_stopped(std::chrono::hours(1), stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  const auto before = std::chrono::steady_clock::now();
  // This token's source is never stopped, so the sleep runs at least its full 30 ms.
  tunnel::sleep_unless_stopped(Milliseconds(30), std::stop_source().get_token());
  EXPECT_GE(std::chrono::steady_clock::now() - before, Milliseconds(30));
}

}  // namespace
}  // namespace lanternquill::tunnel
