// The relay session against the test relay: the attach and its failures, the heartbeat and the
// idle limit, the relay's messages, and relayed connections carried through to the phone's
// proxy behind TLS.
#include "tunnel/detail/session.hpp"

#include "proxy/loopback_dial.hpp"
#include "proxy/sockets.hpp"
#include "state/state.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/detail/messages.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/host.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/test_relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::SocketScript;
using tunnel::SessionEnd;

// The route label for every session here; the names the relay opens are this label, a dot and the
// identity's hostname.
const std::string label = "0123456789abcdef";
const std::string udid = "phone-1";

// Every byte of the secret is 7; the host and password() use the same secret, so the password the
// proxy expects and the one the client sends agree.
Secret test_secret() {
  Secret secret{};
  secret.fill(7);
  return secret;
}

// Builds the end that run_session gives on a failure, so results can be compared with EXPECT_EQ.
SessionEnd failed(std::string text) { return SessionEnd{SessionEnd::Failed{std::move(text)}}; }

// Gives "Failed: " plus the text, or else "Rejected: " plus the code; the end holds one of those
// two variants.
std::string text_of(const SessionEnd& end) {
  if (const auto* failure = std::get_if<SessionEnd::Failed>(&end.value)) {
    return "Failed: " + failure->text;
  }
  return "Rejected: " + std::get<SessionEnd::Rejected>(end.value).code;
}

// Where a session's end lands, and whether its task is gone.
struct Outcome {
  // Guards `end` and `gone`; `changed` is notified after each of them is set.
  std::mutex mutex;
  std::condition_variable changed;
  // Set once run_session returns; an aborted task never sets it.
  std::optional<SessionEnd> end;
  // Set when the task's frame is destroyed, whether it ended by itself or was aborted.
  bool gone = false;
};

struct GoneMark {
  // Marks the Outcome as gone from its destructor, which runs when the frame holding it is
  // destroyed.
  explicit GoneMark(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
  std::shared_ptr<Outcome> outcome;
  GoneMark(const GoneMark&) = delete;
  GoneMark& operator=(const GoneMark&) = delete;
  // Unlocks before notifying, so a woken waiter does not block on the mutex straight away.
  ~GoneMark() {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->gone = true;
    }
    outcome->changed.notify_all();
  }
};

// `identity` and `backoff` are references into the fixture, so the fixture must outlive the task;
// stop() waits for `gone` before the fixture goes away.
asio::awaitable<void> keep_end(Tunnel tunnel, tunnel::Route route, const Identity& identity, double& backoff,
                               tunnel::SessionOptions options, std::shared_ptr<Outcome> outcome) {
  // Declared first, so it is destroyed last: after the end is stored, or on abort.
  const GoneMark mark{outcome};
  // A fresh Refreshes for each run, so no run shares refresh state with an earlier one.
  tunnel::Refreshes refreshes;
  auto running =
      tunnel::run_session(std::move(tunnel), std::move(route), udid, identity, backoff, refreshes, std::move(options));
  auto end = co_await std::move(running);
  {
    std::lock_guard lock(outcome->mutex);
    outcome->end = std::move(end);
  }
  outcome->changed.notify_all();
}

class RelaySession : public ::testing::Test {
 protected:
  // Members initialise in declaration order: rt_, relay_ and data_ come before the host and the
  // tunnel that use them. The route is published and its identity provisioned before any session
  // starts.
  explicit RelaySession(testing::TestRelay::Options relay = {})
      : relay_(std::move(relay)),
        host_(std::make_shared<testing::RecordingHost>(rt_.executor(), test_secret())),
        tunnel_(Tunnel::make(host_, data_.path(), relay_.settings(), testing::holding_supervisor())) {
    identity_ = testing::provision_route(tunnel_, relay_, label, udid);
    // Upstream dials go to in-memory pipes that the test holds, instead of the network.
    options_.serve.dialer = origins_.dialer();
  }
  // The session is stopped before the routes are removed, so the session's task never outlives the
  // tunnel state it reports to.
  ~RelaySession() override {
    stop();
    tunnel_.update(std::nullopt);
  }

  void start() {
    // A new Outcome for each start, so an earlier run's end cannot satisfy end() or ended().
    outcome_ = std::make_shared<Outcome>();
    task_ = runtime::spawn(rt_.executor(), keep_end(tunnel_, route_, identity_, backoff_, options_, outcome_));
  }

  // Waits up to `limit` for the end; gives nothing if the session is still running then.
  std::optional<SessionEnd> end(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(outcome_->mutex);
    outcome_->changed.wait_for(lock, limit, [&] { return outcome_->end.has_value(); });
    return outcome_->end;
  }

  // Checks without waiting whether the session has ended.
  bool ended() {
    std::lock_guard lock(outcome_->mutex);
    return outcome_->end.has_value();
  }

  // Cancels the session and waits until its task is gone.
  void stop() {
    // Nothing was started, so there is nothing to cancel.
    if (!outcome_) {
      return;
    }
    // Aborts the task, then waits up to 10 s for its frame to be destroyed; only after that are
    // the identity and back-off no longer in use.
    task_.abort();
    std::unique_lock lock(outcome_->mutex);
    outcome_->changed.wait_for(lock, 10s, [&] { return outcome_->gone; });
  }

  // The session this test started last: newer than any returned before, since the relay may
  // not have noticed yet that an earlier one ended.
  std::uint64_t attached() {
    // Stays 0 until a matching socket appears; only ids above the last one returned count, so a
    // loop that starts again picks up the new session.
    std::uint64_t newest = 0;
    const bool found = testing::eventually([&] {
      for (const auto& socket : relay_.sockets()) {
        if (socket.attached && socket.open && socket.route == label && socket.id > last_attached_) {
          newest = socket.id;
        }
      }
      return newest != 0;
    });
    if (!found) {
      throw std::runtime_error("no session attached");
    }
    last_attached_ = newest;
    return newest;
  }

  [[nodiscard]] std::string authority() const { return relay_.settings().authority(); }
  // The name that opens must carry for this route: for example, label "0123456789abcdef" and
  // hostname h give "0123456789abcdef.h".
  [[nodiscard]] std::string server_name() const { return label + "." + identity_.hostname; }
  // Derived from the secret and the udid in the same way as the phone's own password.
  [[nodiscard]] std::string password() const { return state::phone_password(test_secret(), udid); }

  // The texts the Mac sent on the session after its attach, in order.
  std::vector<std::string> texts(std::uint64_t id) { return testing::texts_after_attach(relay_, id); }
  // Waits, rather than checks once, for the text to appear after the attach.
  bool sent(std::uint64_t id, const std::string& text) { return testing::sent_after_attach(relay_, id, text); }

  // Everything the relay sent before has been handled once the Mac answers a ping sent after it.
  bool barrier(std::uint64_t id) {
    // Each barrier gets its own number, so a pong from an earlier barrier cannot match; the first
    // barrier sends "barrier 1" and waits for the pong carrying "barrier 1".
    const int mark = ++barriers_;
    relay_.send_text(id, R"({"type":"ping","time_sent":"barrier )" + std::to_string(mark) + R"("})");
    return sent(id, R"({"type":"pong","time_sent":"barrier )" + std::to_string(mark) + R"("})");
  }

  // Declared first so that it is built before host_ takes its executor and destroyed after
  // everything that runs on it.
  runtime::Runtime rt_{2};
  testing::TestRelay relay_;
  testing::TempDir data_;
  std::shared_ptr<testing::RecordingHost> host_;
  Tunnel tunnel_;
  // Generation 1, the first run's number.
  tunnel::Route route_{label, 1};
  Identity identity_;
  // Starts at 8, so a successful attach can be seen setting it to 0.25, and a failed one can be
  // seen leaving it untouched.
  double backoff_ = 8;
  tunnel::SessionOptions options_;
  testing::PipeOrigins origins_;
  std::shared_ptr<Outcome> outcome_;
  // The running session's task.
  runtime::AbortOnDrop task_;
  // Counts barriers, so each barrier's ping and pong carry a new mark.
  int barriers_ = 0;
  // The highest session id attached() has returned so far.
  std::uint64_t last_attached_ = 0;
};

// Checks the attach: the first frame is a text attach with token, transport, routes and client. It
// also checks the upgrade request's path, subprotocol, Host and server name, and that the upgrade
// has no Authorization header.
TEST_F(RelaySession, AttachesWithItsFirstFrameAndSubprotocolAndReportsOnline) {
  start();
  const auto id = attached();
  const auto socket = relay_.socket(id);
  EXPECT_EQ(socket.tunnel_id, identity_.id);
  ASSERT_FALSE(socket.frames.empty());
  EXPECT_FALSE(socket.frames[0].binary);
  EXPECT_EQ(socket.frames[0].payload, R"({"type":"attach","token":")" + identity_.token +
                                          R"(","transport":"ws","routes":[")" + label +
                                          R"("],"client":{"version":"lanternquill","max_conns":256}})");
  const auto requests = relay_.requests();
  const auto upgrade = std::find_if(requests.begin(), requests.end(),
                                    [](const testing::RelayRequest& r) { return r.target.ends_with("/connect"); });
  ASSERT_NE(upgrade, requests.end());
  EXPECT_EQ(upgrade->method, "GET");
  EXPECT_EQ(upgrade->target, "/api/tunnel/" + identity_.id + "/connect");
  EXPECT_EQ(upgrade->header("Sec-WebSocket-Protocol"), std::vector<std::string>{"brookferry"});
  EXPECT_EQ(upgrade->header("Host"), std::vector<std::string>{authority()});
  EXPECT_EQ(upgrade->server_name, "localhost");
  EXPECT_TRUE(upgrade->header("Authorization").empty()) << "the token travels in the attach only";

  // After the attach, the host shows the route online under the identity's hostname, and the
  // back-off is reset.
  EXPECT_TRUE(testing::eventually([&] { return host_->posted() == std::vector{testing::online(identity_.hostname)}; }));
  EXPECT_EQ(backoff_, 0.25);

  // A close from the relay after the attach ends the session as a failure with this text.
  relay_.close_socket(id);
  EXPECT_EQ(end(), failed("the tunnel bridge closed"));
}

// Runs each attach failure in turn on the same fixture, and checks the end's text and that neither
// the back-off nor the host changed.
TEST_F(RelaySession, EveryAttachFailureEndsWithItsText) {
  struct Case {
    const char* name;
    SocketScript script;
    std::string expected;  // as `text_of` gives it; a trailing "*" matches any rest
    bool broken_identity = false;
    bool relay_gone = false;
    std::string token;  // in place of the identity's
  };
  // Cases in which no connection reaches the relay leave the script unused.
  const auto reaches_relay = [](const Case& c) { return !c.broken_identity && !c.relay_gone; };
  // The relay answers the attach with an attach_error text carrying a code.
  SocketScript attach_error;
  attach_error.answer = SocketScript::Answer::text;
  attach_error.text = R"({"type":"attach_error","code":"tunnel_disabled"})";
  // The same answer without a code, which must read as "unknown".
  SocketScript no_code = attach_error;
  no_code.text = R"({"type":"attach_error"})";
  // The relay completes the handshake but never answers the attach.
  SocketScript silent;
  silent.answer = SocketScript::Answer::silent;
  // Frames that are not an answer (plain text, a JSON array, a pong, an open and a binary frame)
  // come first, and then nothing.
  SocketScript noise_then_silent = silent;
  noise_then_silent.before = {"hello", "[1,2]", R"({"type":"pong"})", R"({"type":"open","conn":1,"sni":"x"})"};
  noise_then_silent.binary_before = {std::string("\0\0\0\1abc", 7)};
  // The relay closes right after the handshake.
  SocketScript closed;
  closed.answer = SocketScript::Answer::close;
  // The relay drops the connection right after the handshake.
  SocketScript dropped;
  dropped.answer = SocketScript::Answer::drop;
  // The relay's handshake answer names no subprotocol.
  SocketScript no_protocol;
  no_protocol.protocol = std::nullopt;
  // The relay's handshake answer names a subprotocol other than the one asked for.
  SocketScript other_protocol;
  other_protocol.protocol = "brookferry2";

  const std::vector<Case> cases{
      {"an attach_error gives its code", attach_error, "Rejected: tunnel_disabled", false, false, ""},
      {"an attach_error without a code", no_code, "Rejected: unknown", false, false, ""},
      {"a token the relay does not know", {}, "Rejected: bad_token", false, false, "token-9-beef"},
      {"a relay that never answers", silent, "Failed: the tunnel did not attach within 0.5 s", false, false, ""},
      {"what is not an answer is ignored until the limit", noise_then_silent,
       "Failed: the tunnel did not attach within 0.5 s", false, false, ""},
      {"a close right after the handshake", closed, "Failed: the tunnel closed before it attached", false, false, ""},
      {"a connection dropped right after the handshake", dropped, "Failed: the tunnel closed before it attached", false,
       false, ""},
      {"an answer without the subprotocol", no_protocol,
       "Failed: " + authority() + " selected no WebSocket subprotocol", false, false, ""},
      {"an answer with another subprotocol", other_protocol,
       "Failed: " + authority() + " selected another WebSocket subprotocol than brookferry", false, false, ""},
      {"a relay that is gone", {}, "Failed: cannot connect to " + authority() + ": Connection refused", false, true,
       ""},
      {"an identity that cannot serve", {}, "Failed: bad tunnel certificate: *", true, false, ""},
  };
  // The provisioned identity, restored before each case so that one case's changes do not carry
  // into the next.
  const Identity good = identity_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a relay that never decides waits for the limit; the others have all the time a
    // loaded machine may need.
    options_.attach_limit = c.expected.find("did not attach") != std::string::npos ? 500ms : 20s;
    identity_ = good;
    if (c.broken_identity) {
      // Without a certificate and chain the identity cannot serve, and the session must fail
      // before any connection is made.
      identity_.certificate.clear();
      identity_.chain.clear();
    }
    if (!c.token.empty()) {
      // The relay does not know this token and rejects it as bad_token.
      identity_.token = c.token;
    }
    if (c.relay_gone) {
      // A suspended relay refuses connections, giving "Connection refused".
      relay_.suspend();
    }
    if (reaches_relay(c)) {
      // A script is pushed only when a connection will take it; an unused one would be applied to
      // the next case's connection.
      relay_.push_socket_script(c.script);
    }
    // Counted so that the broken-identity case can show no socket was opened.
    const auto sockets_before = relay_.sockets().size();
    // Reset to 8 for each case, so the check below shows that this run did not change it.
    backoff_ = 8;
    start();
    const auto ended = end();
    ASSERT_TRUE(ended);
    const std::string text = text_of(*ended);
    // A trailing "*" in the expected text means only the prefix before it must match.
    if (c.expected.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(backoff_, 8) << "the back-off is reset only by an attach";
    if (c.broken_identity) {
      EXPECT_EQ(relay_.sockets().size(), sockets_before) << "no connection for an identity that cannot serve";
    }
    // Each case's task is gone before the next starts, and the relay is resumed after its
    // suspended case.
    stop();
    if (c.relay_gone) {
      relay_.resume();
    }
  }
  EXPECT_TRUE(host_->posted().empty()) << "nothing attached, nothing reported";
}

// Each relay certificate is refused for a different reason: anchors from another CA, a certificate
// for another name with no IP addresses, and one that expired a minute ago. connect_and_attach is
// called directly, so no session or back-off is involved.
TEST_F(RelaySession, ARefusedRelayCertificateFailsItsTlsWithTheReason) {
  testing::TestCa other("Another CA");
  testing::TestRelay::Options named_elsewhere;
  named_elsewhere.dns_names = {"relay.elsewhere.test"};
  named_elsewhere.ip_addresses = {};
  testing::TestRelay misnamed(named_elsewhere);
  testing::TestRelay::Options out_of_date;
  out_of_date.valid_for = std::chrono::minutes(-1);
  testing::TestRelay expired(out_of_date);
  auto untrusted = relay_.settings();
  untrusted.trust_anchors = other.certificate_pem();
  struct Case {
    const char* name;
    tunnel::RelaySettings relay;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"from another authority", untrusted, "unable to get local issuer certificate"},
      {"for another host", misnamed.settings(), "hostname mismatch"},
      {"expired", expired.settings(), "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = tunnel::opening_request(c.relay, identity_.id);
    ASSERT_TRUE(request);
    // A 20 s limit, long enough that only the TLS failure can end the attempt.
    auto attaching = tunnel::connect_and_attach(*request, tunnel::attach_message(identity_.token, label), 20s);
    const auto result = testing::run_async(rt_, std::move(attaching));
    ASSERT_TRUE(std::holds_alternative<SessionEnd>(result));
    // The text names the authority, OpenSSL's verify failure and the specific reason for each
    // certificate.
    EXPECT_EQ(text_of(std::get<SessionEnd>(result)), "Failed: TLS with " + c.relay.authority() +
                                                         " failed: certificate verify failed (SSL routines): " +
                                                         c.reason);
  }
}

TEST_F(RelaySession, AnIdThatMakesNoWebSocketAddressIsRefusedBeforeConnecting) {
  // An id with non-ASCII bytes makes no valid WebSocket address, so no request is built and no
  // connection is tried.
  const auto request = tunnel::opening_request(relay_.settings(), "tunnel-\xC3\xA9");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(),
            "wss://" + authority() + "/api/tunnel/tunnel-\xC3\xA9/connect is not a valid WebSocket address");
  // A plain id does give a request.
  EXPECT_TRUE(tunnel::opening_request(relay_.settings(), "tunnel-1"));
}

// Frames before the attach answer, including binary ones, are ignored: the session still attaches
// and reports, and answers none of them.
TEST_F(RelaySession, WhatComesBeforeTheAnswerIsIgnored) {
  SocketScript noisy;
  noisy.before = {"hello", "[1,2]", R"({"type":"pong"})", R"({"type":"open","conn":1,"sni":"x"})"};
  noisy.binary_before = {std::string("\0\0\0\1abc", 7), "ab"};
  relay_.push_socket_script(noisy);
  start();
  const auto id = attached();
  EXPECT_TRUE(testing::eventually([&] { return !host_->posted().empty(); }));
  EXPECT_TRUE(barrier(id));
  EXPECT_EQ(texts(id).size(), 1U) << "nothing answered but the barrier's ping";
}

TEST_F(RelaySession, PingsGoOutOnePeriodAfterTheAttachAndThenEveryPeriod) {
  // A short period, so three pings come quickly.
  options_.heartbeat_period = 150ms;
  start();
  const auto id = attached();
  std::vector<testing::SocketFrame> pings;
  // Collects the Mac's ping texts until there are at least three.
  ASSERT_TRUE(testing::eventually([&] {
    pings.clear();
    for (const auto& frame : relay_.socket(id).frames) {
      if (!frame.binary && frame.payload.starts_with(R"({"type":"ping","time_sent":)")) {
        pings.push_back(frame);
      }
    }
    return pings.size() >= 3;
  }));
  // The attach is the first frame, and the ping times are measured from it.
  const auto attach_time = relay_.socket(id).frames[0].time;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (std::size_t k = 0; k < pings.size(); ++k) {
    SCOPED_TRACE(pings[k].payload);
    // Ticks are due at the attach plus whole periods; none comes early.
    EXPECT_GE(pings[k].time - attach_time, (static_cast<int>(k) + 1) * 150ms);
    const auto message = json::parse(pings[k].payload);
    // time_sent is an unsigned number of wall-clock milliseconds, here checked to be within a
    // minute of now.
    ASSERT_TRUE(message["time_sent"].is_number_unsigned());
    EXPECT_LE(std::abs(message["time_sent"].get<std::int64_t>() - now_ms), 60000);
  }
  // Heartbeats alone do not end the session.
  EXPECT_FALSE(ended());
}

TEST_F(RelaySession, AQuietRelayEndsItAndAnyFrameKeepsItAlive) {
  // A 2 s idle limit with a one-hour heartbeat, so that no ping the Mac sends draws a reply that
  // could count as activity.
  options_.idle_limit = 2s;
  options_.heartbeat_period = 1h;
  start();
  const auto id = attached();
  // WebSocket pings only, answered by the WebSocket itself, for longer than the limit.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    relay_.send_ping(id);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(ended()) << "kept alive by pings alone";
  // The text pong is the last frame the relay sends; 2 s of quiet after it must end the session.
  relay_.send_text(id, R"({"type":"pong"})");  // ignored, but activity too
  EXPECT_EQ(end(), failed("the tunnel bridge went quiet"));
}

// Runs 2 close styles × 2 ping periods × 20 rounds = 80 sessions; the 1 ms period keeps the
// session writing pings while the close comes.
TEST_F(RelaySession, ARelayThatClosesNormallyEndsItAsClosedEveryTime) {
  // Whatever the session is doing as the close comes (nothing, or writing its pings), and
  // whether the relay waits for the answer to its close frame or leaves at once, the close is no
  // failure of the connection.
  for (const bool at_once : {false, true}) {
    for (const auto period : {std::chrono::milliseconds(3600000), std::chrono::milliseconds(1)}) {
      options_.heartbeat_period = period;
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(std::string(at_once ? "at once" : "handshake") + ", ping period " +
                     std::to_string(period.count()) + " ms, round " + std::to_string(round));
        start();
        const auto id = attached();
        if (at_once) {
          relay_.close_socket_at_once(id);
        } else {
          relay_.close_socket(id);
        }
        const auto ended = end();
        ASSERT_TRUE(ended);
        EXPECT_EQ(text_of(*ended), "Failed: the tunnel bridge closed");
        stop();
      }
    }
  }
}

// The pong copies time_sent as it came, whatever its JSON value is; a missing time_sent is sent as
// null, and "type" comes first in the pong.
TEST_F(RelaySession, RelayPingsAreAnsweredWithTheirTimeCopied) {
  start();
  const auto id = attached();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"type":"ping","time_sent":5})", R"({"type":"pong","time_sent":5})"},
      {R"({"type":"ping"})", R"({"type":"pong","time_sent":null})"},
      {R"({"type":"ping","time_sent":"x"})", R"({"type":"pong","time_sent":"x"})"},
      {R"({"time_sent":[1,{"a":2}],"type":"ping"})", R"({"type":"pong","time_sent":[1,{"a":2}]})"},
  };
  for (const auto& [ping, pong] : cases) {
    SCOPED_TRACE(ping);
    relay_.send_text(id, ping);
    EXPECT_TRUE(sent(id, pong));
  }
}

// The control queue is bounded both by a count and by 1 MiB of bytes, but an empty queue takes any
// one message.
TEST(ControlQueue, HoldsAtMost1024MessagesAnd1MiBButTakesAnyMessageIntoAnEmptyQueue) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t taken;
  };
  // 100-byte messages hit the count first; 64 KiB messages hit the byte bound after 16, since 16 ×
  // 64 KiB is 1 MiB; one 2 MiB message still fits into the empty queue.
  const std::vector<Case> cases{
      {"short messages up to the count", 100, tunnel::control_queue_capacity},
      {"long messages up to the bytes", 64 * 1024, 16},
      {"one message longer than the bound", 2 * 1024 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [control, writer] = tunnel::make_control_queue();
    std::size_t taken = 0;
    // Fills the queue until a send is refused, counting the messages it took.
    while (tunnel::send_json(control, std::string(c.size, 'x')) == runtime::TrySend::sent) {
      ++taken;
    }
    EXPECT_EQ(taken, c.taken);
    // Once full, even a two-byte message is refused.
    EXPECT_EQ(tunnel::send_json(control, "{}"), runtime::TrySend::full);
    // What the writer took leaves room again, bytes and all.
    while (writer.try_receive()) {
    }
    // Receiving gives the bytes back, so the byte count returns to zero.
    EXPECT_EQ(control.bytes->load(), 0U);
    EXPECT_EQ(tunnel::send_json(control, std::string(c.size, 'x')), runtime::TrySend::sent);
    // Dropping the writer's end closes the queue, so sends are then refused as closed.
    writer = {};
    EXPECT_EQ(tunnel::send_json(control, "{}"), runtime::TrySend::closed);
  }
}

// A relay that keeps pinging while reading nothing makes the Mac's pongs back up; when the control
// queue is full, the session ends rather than waiting or dropping answers.
TEST_F(RelaySession, ARelayThatAsksForAnswersButStopsReadingEndsItOnceTheControlQueueIsFull) {
  start();
  const auto id = attached();
  // The connection's two ends, the Mac's and the relay's, are all the session holds after this.
  const std::size_t descriptors = testing::open_descriptors() - 2;
  // The relay stops reading, so the Mac's writes fill the socket buffers.
  relay_.pause_reading(id, true);
  relay_.flood_pings(id, 64 * 1024);  // few pongs fill the socket buffers and then the queue
  EXPECT_EQ(end(), failed("the tunnel bridge stopped reading"));
  // Waits for the task to be gone before counting descriptors.
  stop();
  // The relay reads again, so that it sees the Mac's end and closes its own; what set the session
  // up (the API's connections) may have closed meanwhile too.
  relay_.pause_reading(id, false);
  // Falling back to the count taken before shows that the ended session closed its descriptors.
  EXPECT_TRUE(testing::eventually([&] { return testing::open_descriptors() <= descriptors; }))
      << testing::open_descriptors() << " descriptors open, " << descriptors << " expected";
}

// A drain ends the session with the relay's authority and the reason; a drain without a reason
// ends the text right after the colon.
TEST_F(RelaySession, ADrainEndsTheSessionWithTheReason) {
  for (const auto& [drain, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"drain","reason":"update"})", authority() + " is restarting: update"},
           {R"({"type":"drain"})", authority() + " is restarting: "},
       }) {
    SCOPED_TRACE(drain);
    start();
    const auto id = attached();
    relay_.send_text(id, drain);
    EXPECT_EQ(end(), failed(text));
    stop();
  }
}

// Only an exact route name, compared after lower-casing, gets a bridge. Another label, the bare
// hostname and a trailing dot get unknown_route, while binary frames for no connection, or too
// short to read, get no reply.
TEST_F(RelaySession, OpensAreMatchedByTheirLowerCasedNameAndStrangeFramesAreDropped) {
  start();
  const auto id = attached();
  std::string upper = server_name();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto open = [&](std::uint32_t conn, const std::string& sni) {
    relay_.send_text(id, json{{"type", "open"}, {"conn", conn}, {"sni", sni}}.dump());
  };
  open(1, "ffffffffffffffff." + identity_.hostname);
  open(2, identity_.hostname);
  open(3, upper);
  open(4, server_name() + ".");
  relay_.send_binary(id, tunnel::binary_frame(9, "for no connection"));
  relay_.send_binary(id, std::string("\0\0\3", 3));
  ASSERT_TRUE(barrier(id));
  // Connection 3, sent in capitals, is absent because it was accepted; the binary frames drew
  // nothing.
  EXPECT_EQ(texts(id), (std::vector<std::string>{
                           R"({"type":"reset","conn":1,"code":"unknown_route"})",
                           R"({"type":"reset","conn":2,"code":"unknown_route"})",
                           R"({"type":"reset","conn":4,"code":"unknown_route"})",
                           R"({"type":"pong","time_sent":"barrier 1"})",
                       }));
  // Connection 3 has a bridge: bytes that are no TLS fail its handshake, and the Mac gives the
  // connection up at once: "reset", never "end".
  relay_.send_binary(id, tunnel::binary_frame(3, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(sent(id, R"({"type":"reset","conn":3,"code":"upstream_io_error"})"));
  ASSERT_TRUE(barrier(id));
  for (const auto& text : texts(id)) {
    EXPECT_NE(text, R"({"type":"end","conn":3})");
  }
}

// The open's name is lower-cased before it is compared, so a hostname that keeps a capital can
// never match, even when the name is sent exactly.
TEST_F(RelaySession, AnIdentityWhoseHostNameHasCapitalsAcceptsNoOpen) {
  std::string hostname = identity_.hostname;
  hostname[0] = static_cast<char>(std::toupper(hostname[0]));
  identity_.hostname = hostname;
  start();
  const auto id = attached();
  relay_.send_text(id, json{{"type", "open"}, {"conn", 1}, {"sni", label + "." + hostname}}.dump());
  EXPECT_TRUE(sent(id, R"({"type":"reset","conn":1,"code":"unknown_route"})"));
}

// The attach announced at most 256 connections, so of 257 opens only the last is reset.
TEST_F(RelaySession, OpensBeyondTheAnnouncedConnectionsAreReset) {
  start();
  const auto id = attached();
  for (std::uint32_t conn = 1; conn <= 257; ++conn) {
    relay_.send_text(id, json{{"type", "open"}, {"conn", conn}, {"sni", server_name()}}.dump());
  }
  ASSERT_TRUE(barrier(id));
  EXPECT_EQ(texts(id), (std::vector<std::string>{R"({"type":"reset","conn":257,"code":"upstream_io_error"})",
                                                 R"({"type":"pong","time_sent":"barrier 1"})"}));
  // One that ends makes room again.
  relay_.send_text(id, R"({"type":"reset","conn":1})");
  relay_.send_text(id, json{{"type", "open"}, {"conn", 258}, {"sni", server_name()}}.dump());
  ASSERT_TRUE(barrier(id));
  EXPECT_EQ(texts(id).size(), 3U);
}

// A remote client through the relay, the bridge and the proxy behind TLS, to an upstream the
// test holds.
class RelayedConnection : public RelaySession {
 protected:
  // The client context trusts the test relay's CA, which issued the phone's identity.
  explicit RelayedConnection(testing::TestRelay::Options relay = {})
      : RelaySession(std::move(relay)), context_(testing::client_context(relay_.ca_pem())) {}

  struct Through {
    std::unique_ptr<testing::TlsClient> client;
    std::unique_ptr<runtime::PipeEnd> origin;
  };

  // A client on connection `conn` of session `id` that has asked for "origin.test:443".
  Through connect_through(std::uint64_t id, std::uint32_t conn) {
    // The reply must be the 200 head; `origin` is the test's end of the dial that the CONNECT
    // caused, or null if no dial came within 10 s.
    Through through;
    through.client = testing::remote_client(relay_, id, conn, server_name(), context_, rt_.executor());
    const auto reply = testing::run_async(rt_, testing::client_connect(*through.client, "origin.test:443", password()));
    EXPECT_EQ(reply, "HTTP/1.1 200 Connection Established\r\n\r\n");
    through.origin = origins_.next();
    return through;
  }

  // The client's close_notify and the end of its connection's sending half; true when the
  // destination then read the end of the stream.
  bool client_ends_sending(Through& through) {
    // The destination reads on its own thread, while the client's half-close watches `seen` to cut
    // its shutdown short once the end has arrived.
    std::atomic<bool> seen{false};
    std::thread destination([&] { seen = testing::run_async(rt_, testing::origin_sees_end(*through.origin)); });
    auto watching = [&seen]() -> bool { return seen.load(); };
    testing::run_async(rt_, testing::client_half_close(*through.client, watching));
    destination.join();
    return seen;
  }

  // True once the handler has let go of the upstream: writing to it fails.
  bool upstream_released(runtime::PipeEnd& origin) {
    // Writes keep being tried until one gives broken_pipe, which happens once the handler's end of
    // the pipe is gone.
    return testing::eventually([&] {
      return testing::run_async(rt_, testing::origin_send(origin, "x")) == asio::error::broken_pipe;
    });
  }

  // The client TLS context shared by every remote client in these tests.
  asio::ssl::context context_;
};

// Runs two connections: on the first the client ends its sending first, on the second the
// destination does; each side's half-close leaves the other direction working.
TEST_F(RelayedConnection, BytesGoBothWaysAndEachSideHalfClosesOnItsOwn) {
  start();
  const auto id = attached();

  // The client ends its sending first; the destination answers after reading the end.
  auto first = connect_through(id, 1);
  ASSERT_TRUE(first.client && first.origin);
  // Only one dial so far, to the target named in the CONNECT.
  EXPECT_EQ(origins_.dialled(), std::vector<std::string>{"origin.test:443"});
  const std::string upload = testing::pattern(100000, 3);
  EXPECT_FALSE(testing::run_async(rt_, testing::client_send(*first.client, upload)));
  EXPECT_TRUE(testing::run_async(rt_, testing::origin_receive(*first.origin, upload.size())) == upload);
  EXPECT_TRUE(client_ends_sending(first)) << "the destination read the end";
  const std::string download = testing::pattern(70000, 4);
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*first.origin, download)));
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_shutdown(*first.origin)));
  const auto [first_end, first_got] = testing::run_async(rt_, testing::client_receive_all(*first.client));
  EXPECT_EQ(first_end, asio::error::eof) << first_end.message();
  EXPECT_TRUE(first_got == download) << first_got.size();
  // Once both directions are done, the Mac ends connection 1 with "end".
  EXPECT_TRUE(sent(id, R"({"type":"end","conn":1})"));

  // The destination ends its sending first; the client goes on sending, then ends too.
  auto second = connect_through(id, 2);
  ASSERT_TRUE(second.client && second.origin);
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*second.origin, "hello")));
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_shutdown(*second.origin)));
  const auto [second_end, second_got] = testing::run_async(rt_, testing::client_receive_all(*second.client));
  EXPECT_EQ(second_end, asio::error::eof) << second_end.message();
  EXPECT_EQ(second_got, "hello");
  const std::string late = testing::pattern(5000, 5);
  EXPECT_FALSE(testing::run_async(rt_, testing::client_send(*second.client, late)));
  EXPECT_TRUE(testing::run_async(rt_, testing::origin_receive(*second.origin, late.size())) == late);
  EXPECT_TRUE(client_ends_sending(second)) << "the destination read the end";
  EXPECT_TRUE(sent(id, R"({"type":"end","conn":2})"));
  // No reset was sent for either connection.
  ASSERT_TRUE(barrier(id));
  for (const auto& text : texts(id)) {
    EXPECT_FALSE(text.starts_with(R"({"type":"reset")")) << text;
  }
}

// A reset from the relay closes the bridge and the upstream, and the Mac sends nothing more for
// connection 7.
TEST_F(RelayedConnection, ARelayResetEndsTheBridgeAndItsUpstream) {
  start();
  const auto id = attached();
  auto through = connect_through(id, 7);
  ASSERT_TRUE(through.origin);
  relay_.send_text(id, R"({"type":"reset","conn":7})");
  EXPECT_TRUE(upstream_released(*through.origin));
  ASSERT_TRUE(barrier(id));
  for (const auto& text : texts(id)) {
    // Matches messages for connection 7, whether "conn" comes last or is followed by another
    // field.
    EXPECT_FALSE(text.ends_with(R"("conn":7})") || text.find(R"("conn":7,)") != std::string::npos) << text;
  }
}

TEST_F(RelayedConnection, AConnectionThatTakesNothingForTheStallLimitIsResetAlone) {
  // A short stall limit, so the stall is reached quickly.
  options_.stall_limit = 200ms;
  start();
  const auto id = attached();
  auto through = connect_through(id, 3);
  ASSERT_TRUE(through.origin);
  // The destination reads nothing: the pipes fill, the bridge stops taking, the relay's frames
  // fill the connection's queue, and the next one waits for room that never comes.
  auto flooding = runtime::spawn(rt_.executor(), [](testing::TlsClient& client) -> asio::awaitable<void> {
    const std::string chunk = testing::pattern(1 << 20, 6);
    for (int i = 0; i < 64; ++i) {
      auto sending = testing::client_send(client, chunk);
      if (co_await std::move(sending)) {
        co_return;
      }
    }
  }(*through.client));
  // Only the stalled connection is reset, with upstream_io_error, and its upstream is let go of.
  EXPECT_TRUE(sent(id, R"({"type":"reset","conn":3,"code":"upstream_io_error"})"));
  EXPECT_TRUE(upstream_released(*through.origin));
  flooding.abort();
  // The session reads on: another connection is served.
  auto other = connect_through(id, 4);
  ASSERT_TRUE(other.origin);
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*other.origin, "still here")));
  EXPECT_EQ(testing::run_async(rt_, testing::client_receive(*other.client, 10)).second, "still here");
}

// A destination that takes `size` bytes in reads of 16 KiB with a pause after each, as a slow
// link does; what it read.
asio::awaitable<std::string> slow_receive(runtime::PipeEnd& origin, std::size_t size) {
  std::string bytes;
  std::vector<char> buffer(16 * 1024);
  while (bytes.size() < size) {
    // Reads at most 16 KiB and never more than remains, so the total comes out exactly `size`; 4
    // MiB takes at least 256 reads and 256 pauses.
    auto [ec, n] = co_await origin.read_some(std::span<char>(buffer.data(), std::min(buffer.size(), size - bytes.size())));
    if (ec || n == 0) {
      break;
    }
    bytes.append(buffer.data(), n);
    co_await runtime::sleep_for(10ms);
  }
  co_return bytes;
}

// A 4 MiB upload to a slow destination is held back by back-pressure rather than reset, and
// another connection on the same session gets its answers meanwhile.
TEST_F(RelayedConnection, AnUploadFasterThanItsDestinationIsSlowedDownNotResetAndOthersAreServedMeanwhile) {
  start();
  const auto id = attached();
  auto upload = connect_through(id, 1);
  auto other = connect_through(id, 2);
  ASSERT_TRUE(upload.origin && other.origin);
  const std::string sent_up = testing::pattern(4 << 20, 11);
  // Joinable tasks, so the test can wait for both to end and take their results.
  auto sending = runtime::spawn_joinable(rt_.executor(), testing::client_send(*upload.client, sent_up));
  auto receiving = runtime::spawn_joinable(rt_.executor(), slow_receive(*upload.origin, sent_up.size()));
  // While the upload waits for its destination, the other connection gets its answers.
  for (int i = 0; i < 3; ++i) {
    const std::string question = "question " + std::to_string(i);
    EXPECT_FALSE(testing::run_async(rt_, testing::client_send(*other.client, question)));
    EXPECT_EQ(testing::run_async(rt_, testing::origin_receive(*other.origin, question.size())), question);
    EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*other.origin, "answer")));
    EXPECT_EQ(testing::run_async(rt_, testing::client_receive(*other.client, 6)).second, "answer");
  }
  // The join yields the task's result, and the upload's error code must be empty.
  const auto sent_ok = testing::run_async(rt_, sending.wait());
  ASSERT_TRUE(sent_ok);
  EXPECT_FALSE(*sent_ok);
  const auto received = testing::run_async(rt_, receiving.wait());
  ASSERT_TRUE(received);
  // The destination got every byte, in order.
  EXPECT_TRUE(*received == sent_up) << received->size() << " of " << sent_up.size();
  ASSERT_TRUE(barrier(id));
  for (const auto& text : texts(id)) {
    EXPECT_FALSE(text.starts_with(R"({"type":"reset")")) << text;
  }
}

// A relay whose connections hold little in their buffers, so that what the Mac sends while the
// relay does not read waits in the Mac's data queue.
class RelayedToASmallBuffer : public RelayedConnection {
 protected:
  // The relay's receive buffer; the system doubles it.
  static constexpr int receive_buffer = 128 * 1024;
  static testing::TestRelay::Options small_buffers() {
    testing::TestRelay::Options options;
    options.receive_buffer = receive_buffer;
    return options;
  }
  RelayedToASmallBuffer() : RelayedConnection(small_buffers()) {}

  // The most that the connection to the relay and the pipes can hold beyond the data queue: the
  // Mac's send buffer, which grows up to the system's limit, the relay's receive buffer (which
  // the system doubles), the pipes and the proxy's buffers.
  static std::size_t in_flight() {
    // tcp_wmem holds the minimum, default and maximum send buffer sizes; only the maximum is used.
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 0;
    // If the file cannot be read, all three stay 0 and only the relay buffer and pipes are
    // counted.
    limits >> least >> initial >> most;
    // For example, with a 4 MiB maximum the total is 4 MiB + 256 KiB + four pipe capacities.
    return most + 2 * receive_buffer + 4 * runtime::pipe_capacity;
  }
};

// Data the Mac queued for a connection before the relay reset it must not be sent after the reset.
TEST_F(RelayedToASmallBuffer, NothingAConnectionQueuedGoesOutAfterTheRelayResetIt) {
  // What the data queue holds beyond what may be on its way already.
  const std::size_t written_enough = in_flight() + 1024 * 1024;
  // When the data queue cannot hold that much, the test cannot show what it checks, so it is
  // skipped.
  if (written_enough > tunnel::data_queue_capacity * tunnel::pump_buffer_size) {
    GTEST_SKIP() << "the system's buffers can hold all that the data queue can";
  }
  start();
  const auto id = attached();
  auto through = connect_through(id, 3);
  ASSERT_TRUE(through.origin);
  // The relay stops reading, so the Mac's frames for this connection pile up in its queue.
  relay_.pause_reading(id, true);
  // The destination sends until its upstream is let go of.
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  auto sending = runtime::spawn_joinable(
      rt_.executor(), [](runtime::PipeEnd& origin, std::shared_ptr<std::atomic<std::size_t>> count) -> asio::awaitable<void> {
        // Counts each 256 KiB chunk once it is written, and stops at the first write that fails.
        const std::string chunk = testing::pattern(256 * 1024, 8);
        for (;;) {
          auto writing = testing::origin_send(origin, chunk);
          if (co_await std::move(writing)) {
            co_return;
          }
          *count += chunk.size();
        }
      }(*through.origin, written));
  // Waits until enough has been written that part of it must still be queued.
  ASSERT_TRUE(testing::eventually([&] { return written->load() >= written_enough; })) << *written;

  // The ping goes after the reset, so its pong is queued only after the reset was handled.
  relay_.send_text(id, R"({"type":"reset","conn":3})");
  relay_.send_text(id, R"({"type":"ping","time_sent":"after the reset"})");
  // The writer's task ends once the handler lets go of the upstream.
  ASSERT_TRUE(testing::eventually([&] { return sending.finished(); })) << "the upstream was let go of";
  // The relay reads again, and everything the Mac sent arrives.
  relay_.pause_reading(id, false);
  ASSERT_TRUE(sent(id, R"({"type":"pong","time_sent":"after the reset"})"));
  // The pong was queued after the reset was handled, and the writer sends it before the data
  // it took later: nothing of connection 3 follows it.
  const auto frames = relay_.socket(id).frames;
  const auto pong = std::find_if(frames.begin(), frames.end(), [](const testing::SocketFrame& frame) {
    return frame.payload == R"({"type":"pong","time_sent":"after the reset"})";
  });
  const auto of_connection = [](const testing::SocketFrame& frame) {
    // Binary frames are read for their connection id; text frames match if they mention connection
    // 3.
    return frame.binary ? tunnel::read_binary_frame(frame.payload)->conn == 3
                        : frame.payload.find(R"("conn":3)") != std::string::npos;
  };
  // Some data of connection 3 did go out before the pong.
  EXPECT_GT(std::count_if(frames.begin(), pong, of_connection), 0) << "the connection sent before its reset";
  EXPECT_EQ(std::count_if(pong, frames.end(), of_connection), 0);
}

// A second open of id 5 replaces the first bridge: its upstream is let go of, the new one carries
// bytes both ways, and no end or reset is sent for the old one.
TEST_F(RelayedConnection, ASecondOpenOfAnIdInUseReplacesItsBridgeWithoutAReset) {
  start();
  const auto id = attached();
  auto first = connect_through(id, 5);
  ASSERT_TRUE(first.origin);
  auto second = connect_through(id, 5);  // the relay drops the first client as it reuses the id
  ASSERT_TRUE(second.origin);
  EXPECT_TRUE(upstream_released(*first.origin)) << "the earlier bridge and its handler are gone";
  EXPECT_FALSE(testing::run_async(rt_, testing::client_send(*second.client, "to the second")));
  EXPECT_EQ(testing::run_async(rt_, testing::origin_receive(*second.origin, 13)), "to the second");
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*second.origin, "back")));
  EXPECT_EQ(testing::run_async(rt_, testing::client_receive(*second.client, 4)).second, "back");
  ASSERT_TRUE(barrier(id));
  EXPECT_TRUE(texts(id) == std::vector<std::string>{R"({"type":"pong","time_sent":"barrier 1"})"})
      << "neither an end nor a reset for the replaced connection";
}

// When the relay drops the socket, the session ends as closed and the bridge's upstream is let go
// of.
TEST_F(RelayedConnection, TheEndOfTheSessionEndsEveryBridgeAndItsUpstream) {
  start();
  const auto id = attached();
  auto through = connect_through(id, 1);
  ASSERT_TRUE(through.origin);
  relay_.drop_socket(id);
  EXPECT_EQ(end(), failed("the tunnel bridge closed"));
  EXPECT_TRUE(upstream_released(*through.origin));
}

TEST_F(RelayedConnection, ARefreshedIdentityServesTheConnectionsOpenedAfterIt) {
  // The certificate on disk is now older than the relay's current one.
  relay_.reissue();  // the relay has a newer certificate than the one stored
  options_.heartbeat_period = 100ms;
  // A short refresh delay with a short heartbeat, so the refresh happens within the test.
  options_.refresh_after = 250ms;
  start();
  const auto id = attached();
  const auto dir = tunnel_.inner()->dir;
  // Waits until the identity stored in the tunnel folder carries a new certificate.
  ASSERT_TRUE(testing::eventually([&] {
    const auto stored = Identity::load(dir);
    return stored && stored->certificate != identity_.certificate;
  }));
  const std::string renewed = Identity::load(dir)->certificate;
  // The acceptor follows the files; connections opened from then on show the new certificate.
  bool served_renewed = false;
  // Tries up to 50 connections, 20 ms apart, until a handshake presents the renewed certificate.
  for (std::uint32_t conn = 1; conn <= 50 && !served_renewed; ++conn) {
    auto client = testing::remote_client(relay_, id, conn, server_name(), context_, rt_.executor());
    ASSERT_FALSE(testing::run_async(rt_, testing::client_handshake(*client)));
    // SSL_get1_peer_certificate returns a reference the caller owns, freed with X509_free below;
    // the memory BIO turns it into PEM for comparison.
    X509* peer = SSL_get1_peer_certificate(client->native_handle());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, peer);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    served_renewed = std::string(data, static_cast<std::size_t>(size)) == renewed;
    BIO_free(bio);
    X509_free(peer);
    if (!served_renewed) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served_renewed);
}

// A handshake, `request`, and everything until the end.
asio::awaitable<std::string> exchange(testing::TlsClient& client, std::string request) {
  if (auto ec = co_await testing::client_handshake(client); ec) {
    co_return "handshake: " + ec.message();
  }
  auto sending = testing::client_send(client, std::move(request));
  if (auto ec = co_await std::move(sending); ec) {
    co_return "request: " + ec.message();
  }
  auto receiving = testing::client_receive_all(client);
  auto [end, bytes] = co_await std::move(receiving);
  // Only eof counts as a clean end.
  if (end != asio::error::eof) {
    bytes += "(" + end.message() + ")";
  }
  co_return bytes;
}

TEST_F(RelayedConnection, RemoteClientsNeedThePhonesPasswordAndReachNoPrivateAddress) {
  // The real dial on loopback: the address filter refuses before any connection is tried.
  host_->set_interface("lo");
  // Clearing the pipe dialer makes the proxy use the loopback dial instead.
  options_.serve.dialer = {};
  options_.serve.dial = testing::loopback_dial();
  start();
  const auto id = attached();
  // Builds a byte string from small integers.
  const auto b = [](std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
      out.push_back(static_cast<char>(v));
    }
    return out;
  };
  // A SOCKS5 greeting offering one method (2, username and password), followed by a version-1
  // login of the 12-character user "lanternquill" and the secret with its length.
  const auto socks_auth = [&](const std::string& secret) {
    return b({5, 1, 2, 1, 12}) + "lanternquill" + b({static_cast<int>(secret.size())}) + secret;
  };
  const auto connect = [&](const std::string& target, const std::string& secret) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " +
           testing::basic_credentials("lanternquill", secret) + "\r\n\r\n";
  };
  // Username/password chosen, login accepted, then a CONNECT reply with code 2, "not allowed by
  // ruleset", and an empty IPv4 address and port.
  const std::string refused_reply = b({5, 2, 1, 0}) + b({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // a trailing "*" matches any rest
  };
  // A wrong password is refused with 407 in HTTP, or with login status 1 in SOCKS5. A private
  // target is refused after a correct login.
  const std::vector<Case> cases{
      {"HTTP with another phone's password", connect("origin.test:443", state::phone_password(test_secret(), "phone-2")),
       "HTTP/1.1 407 Proxy Authentication Required\r\n*"},
      {"HTTP without credentials", "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\n*"},
      {"SOCKS5 with a wrong password", socks_auth("abcdefghijklmnopqrstuvwx"), b({5, 2, 1, 1})},
      {"HTTP to loopback", connect("127.0.0.1:80", password()),
       proxy::response(502, "Bad Gateway", "lanternquill: 127.0.0.1 is a private or local address\n")},
      {"SOCKS5 to a private network", socks_auth(password()) + b({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}), refused_reply},
  };
  std::uint32_t conn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on its own connection id, counted from 1.
    auto client = testing::remote_client(relay_, id, ++conn, server_name(), context_, rt_.executor());
    const auto reply = testing::run_async(rt_, exchange(*client, c.request));
    if (c.reply.ends_with("*")) {
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  // Neither a refused login nor a refused address reaches any dial.
  EXPECT_TRUE(origins_.dialled().empty());
}

// The writer, on an attached connection of its own.
TEST_F(RelaySession, TheWriterSendsControlMessagesBeforeDataAndDropsWhatADroppedConnectionQueued) {
  // Drives write_frames directly on an attached connection that no session uses.
  auto request = tunnel::opening_request(relay_.settings(), identity_.id);
  ASSERT_TRUE(request);
  auto exchange = [](tunnel::OpeningRequest opening, std::string attach) -> asio::awaitable<std::string> {
    auto attaching = tunnel::connect_and_attach(std::move(opening), std::move(attach), 5s);
    auto attached = co_await std::move(attaching);
    if (!std::holds_alternative<tunnel::Attachment>(attached)) {
      co_return "did not attach";
    }
    // A data queue and a control queue of the session's sizes.
    auto [data_tx, data_rx] = runtime::make_channel<tunnel::WsMessage>(tunnel::data_queue_capacity);
    auto [control_tx, control_rx] = tunnel::make_control_queue();
    // Connection 7 was opened again: the earlier one was dropped; connection 9 was reset.
    const auto mark = [](bool dropped) {
      auto made = std::make_shared<tunnel::ConnectionMark>();
      made->dropped = dropped;
      return made;
    };
    const auto replaced = mark(true);
    const auto current = mark(false);
    const auto ended = mark(false);
    const auto reset = mark(true);
    using Kind = tunnel::WsMessage::Kind;
    using Queued = std::tuple<Kind, std::uint32_t, std::shared_ptr<tunnel::ConnectionMark>, std::string>;
    // Queues five data messages: one each for the replaced and current bridges of 7, a frame and
    // an end for reset connection 9, and a frame of ended connection 8.
    for (const auto& [kind, conn, which, payload] :
         std::vector<Queued>{{Kind::binary, 7, replaced, tunnel::binary_frame(7, "of the replaced bridge")},
                             {Kind::binary, 7, current, tunnel::binary_frame(7, "of the current bridge")},
                             {Kind::binary, 9, reset, tunnel::binary_frame(9, "of a reset connection")},
                             {Kind::text, 9, reset, tunnel::end_message(9)},
                             {Kind::binary, 8, ended, tunnel::binary_frame(8, "of a bridge that ended")}}) {
      EXPECT_EQ(data_tx.try_send(tunnel::WsMessage{kind, payload, conn, which, {}}), runtime::TrySend::sent);
    }
    EXPECT_EQ(tunnel::send_json(control_tx, tunnel::pong_message(tunnel::RelayMessage::Ping{"5"})),
              runtime::TrySend::sent);
    // Every sender gone: the writer sends what is queued and ends.
    data_tx = {};
    control_tx = {};
    auto writing = tunnel::write_frames(std::get<tunnel::Attachment>(attached).socket, std::move(control_rx),
                                        std::move(data_rx));
    co_await std::move(writing);
    co_return "done";
  };
  auto running = exchange(*request, tunnel::attach_message(identity_.token, label));
  EXPECT_EQ(testing::run_async(rt_, std::move(running)), "done");
  // Only this test's own connection reached the relay.
  ASSERT_EQ(relay_.sockets().size(), 1U);
  const auto id = relay_.sockets().back().id;
  std::vector<std::string> seen;
  ASSERT_TRUE(testing::eventually([&] {
    seen.clear();
    const auto frames = relay_.socket(id).frames;
    // Skips the attach frame and takes binary frames' payloads, so both kinds compare as text.
    for (std::size_t i = 1; i < frames.size(); ++i) {
      seen.push_back(frames[i].binary ? std::string(tunnel::read_binary_frame(frames[i].payload)->payload)
                                      : frames[i].payload);
    }
    return seen.size() >= 3;
  }));
  // The control pong goes before any data; the dropped connections' frames, including the reset
  // connection's end, never go out, while the ended connection's frame does.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"pong","time_sent":5})", "of the current bridge",
                                            "of a bridge that ended"}));
}

}  // namespace
}  // namespace lanternquill::tunnel
