/*
 * Exercises the engine's control socket, both end to end and piece by piece. A running engine is
 * asked over the socket through converse, which yields the raw reply, or nothing when no
 * connection was made. The fixture tests check four things: each request gets one reply line; some
 * lines earn the unknown-request error and some get no reply at all; the status, tunnel, events,
 * forget and fixRouting requests answer as expected; and only decisions reach the log. The plain
 * tests cover the peer-user rule, binding over stale and live socket files, and how
 * RequestLineReader frames bytes before read_request gives its verdict.
 */
#include "engine/detail/control.hpp"
#include "engine/detail/storage.hpp"
#include "engine/engine.hpp"
#include "engine/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace lanternquill::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::converse;

class Control : public testing::RunningEngine {
 protected:
  /// One request over the socket; the reply parsed, with a check that it is one line.
  json ask(std::string_view line) {
    // A failed connection is recorded by the expectation and then reported again below with a
    // placeholder text. The null json returned in every failed case makes the caller's comparison
    // fail as well.
    auto reply = converse(dir_.path(), line);
    EXPECT_TRUE(reply);
    // Exactly one newline, and it must be the last byte: a reply with an embedded newline, or one
    // without its terminator, is not a single line.
    if (!reply || reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1) {
      ADD_FAILURE() << "not one reply line: " << reply.value_or("(no connection)");
      return nullptr;
    }
    return json::parse(*reply);
  }

  // The reply every unrecognised or oversized line gets: a one-key object whose error is the
  // engine's own unknown-request text.
  static json unknown() { return json{{"error", std::string(unknown_request_text)}}; }
};

TEST_F(Control, OneRequestLineGetsOneReplyLine) {
  start();
  settle();
  struct Case {
    const char* name;
    std::string bytes;
    bool close_sending;
  };
  // Each case is the same status request framed differently; the last case sends two lines to show
  // that a second request in the same connection is ignored.
  for (const auto& c : {Case{"with LF", "\"status\"\n", false}, Case{"without LF, then closed", "\"status\"", true},
                        Case{"CR LF", "\"status\"\r\n", false},
                        Case{"two requests: only the first counts", "\"events\"\n\"status\"\n", false}}) {
    SCOPED_TRACE(c.name);
    // With close_sending set, the client ends its sending side after the bytes, so the engine sees
    // end of stream instead of a line feed.
    const auto reply = converse(dir_.path(), c.bytes, c.close_sending);
    ASSERT_TRUE(reply);
    ASSERT_EQ(std::count(reply->begin(), reply->end(), '\n'), 1) << *reply;
    const auto parsed = json::parse(*reply);
    ASSERT_EQ(parsed.size(), 1U) << *reply;
    // The reply's key shows which line was answered: the events case must get an events reply,
    // proving the first line won.
    EXPECT_TRUE(parsed.contains(c.bytes.starts_with("\"events\"") ? "events" : "status")) << *reply;
  }
}

TEST_F(Control, LinesThatAreNoRequest) {
  start(std::chrono::hours(1), 300ms);
  settle();
  EXPECT_EQ(ask(""), unknown()) << "closed at once";
  EXPECT_EQ(ask("\"reboot\"\n"), unknown());
  EXPECT_EQ(ask("{\"status\":null,\"extra\":1}\n"), unknown());
  // The spaces alone already fill max_request_line, so the 9 bytes of the quoted word and its line
  // feed push the line past the limit.
  EXPECT_EQ(ask(std::string(max_request_line, ' ') + "\"status\"\n"), unknown()) << "longer than 1 MiB";
  // Here the spaces are 9 short, and the 9-byte request fills the line to exactly
  // max_request_line, the largest line still answered.
  EXPECT_TRUE(ask(std::string(max_request_line - 9, ' ') + "\"status\"\n").contains("status")) << "exactly 1 MiB";

  // An empty string, unlike nullopt, means the connection was made and then closed with no bytes
  // written back.
  EXPECT_EQ(converse(dir_.path(), "\"st\xff" "atus\"\n"), std::string()) << "not UTF-8: closed without a reply";
  // Neither of these clients closes its sending side, so the empty replies show that the engine
  // itself gave up on them.
  EXPECT_EQ(converse(dir_.path(), "", false), std::string()) << "a client that sends nothing is dropped";
  EXPECT_EQ(converse(dir_.path(), "{\"sta", false), std::string()) << "half a line, then nothing: dropped as well";
}

TEST_F(Control, StatusTunnelAndEvents) {
  platform_->set_routing(std::nullopt);  // the monitor's passes change nothing
  start();
  EXPECT_EQ(ask("\"events\"\n"), (json{{"events", json::array()}})) << "nothing applied yet";
  const auto fresh = ask("{\"status\":null}\n");
  EXPECT_EQ(fresh["status"]["phones"], json::array());
  EXPECT_EQ(fresh["status"]["tunnel"], "off");
  EXPECT_EQ(fresh["status"]["tunnelOn"], false);

  const auto on = ask("{\"tunnel\":{\"on\":true}}\n");
  EXPECT_EQ(on["status"]["tunnelOn"], true) << "before the relay connects";
  // The tunnel request is a decision, so it is written to events.jsonl before the reply with the
  // new status is sent.
  EXPECT_EQ(engine::read_log(dir_.path() / "events.jsonl"), std::vector<Event>{testing::tunnel_set(true)});

  const auto events = ask("\"events\"\n")["events"];
  ASSERT_EQ(events.size(), 1U);
  // Each entry of the events reply is a text line: a prefix, a space, then the event's JSON.
  EXPECT_TRUE(events[0].get<std::string>().ends_with(" {\"tunnelSet\":{\"on\":true}}"));
}

TEST_F(Control, ForgetChecksThePhoneFirst) {
  start();
  settle();
  send_and_wait(testing::seen("A", "Anna"));
  send_and_wait(testing::seen("B", "Ben"));
  send_and_wait(testing::links_observed({testing::ready_link("A")}));
  // Kept so the log can be compared after the refused requests: a refused forget writes nothing.
  const auto log_before = testing::read_text(dir_.path() / "events.jsonl");

  struct Case {
    const char* udid;
    json reply;
  };
  // Z is unknown; A has a ready link, so it is refused with the plugged-in text; the lowercase a
  // shows that udids are matched case-sensitively.
  for (const auto& c : {Case{"Z", json{{"error", "no phone Z"}}},
                        Case{"A", json{{"error", "unplug Anna or turn off its Personal Hotspot first, then forget it"}}},
                        Case{"a", json{{"error", "no phone a"}}}}) {
    SCOPED_TRACE(c.udid);
    EXPECT_EQ(ask(json{{"forget", {{"udid", c.udid}}}}.dump() + "\n"), c.reply);
  }
  EXPECT_EQ(testing::read_text(dir_.path() / "events.jsonl"), log_before) << "nothing was decided";

  // The extra why member inside the forget object does not make the request unknown, unlike the
  // extra top-level key in the lines test.
  const auto gone = ask("{\"forget\":{\"udid\":\"B\",\"why\":[1]}}\n");
  ASSERT_TRUE(gone.contains("status")) << gone;
  ASSERT_EQ(gone["status"]["phones"].size(), 1U);
  EXPECT_EQ(gone["status"]["phones"][0]["udid"], "A");
  EXPECT_EQ(ask("{\"forget\":{\"udid\":\"B\"}}\n"), (json{{"error", "no phone B"}})) << "already forgotten";

  // An empty link list unplugs A, and only after that may A be forgotten.
  send_and_wait(testing::links_observed({}));
  const auto unplugged = ask("{\"forget\":{\"udid\":\"A\"}}\n");
  EXPECT_EQ(unplugged["status"]["phones"], json::array());
}

TEST_F(Control, FixRoutingRepliesWithTheRepairsTextOrItsError) {
  start();
  settle();
  const Routing fixed{{NetworkService{"Wi-Fi", "en0", false, true, false}}, "en0"};
  struct Case {
    const char* name;
    std::function<Result<std::string>()> repair;
    json reply;
    bool reread;
  };
  // Only a successful repair rereads the routing; a repair that fails or throws leaves the routing
  // calls unchanged.
  const std::vector<Case> cases = {
      {"repaired", [] { return Result<std::string>(std::string("moved iPhone USB down")); },
       json{{"message", "moved iPhone USB down"}}, true},
      {"failed", [] { return Result<std::string>(Error::text("not allowed")); },
       json{{"error", "not allowed"}}, false},
      {"the job throws", []() -> Result<std::string> { throw std::runtime_error("helper crashed"); },
       json{{"error", "the blocking job failed: helper crashed"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->set_repair(c.repair);
    platform_->set_routing(fixed);
    const auto calls = platform_->routing_calls();
    EXPECT_EQ(ask("\"fixRouting\"\n"), c.reply);
    // The reread happens before the reply, so the state already holds the fixed routing when the
    // answer arrives.
    EXPECT_EQ(platform_->routing_calls(), calls + (c.reread ? 1 : 0));
    if (c.reread) {
      EXPECT_EQ(engine_->state().routing, fixed) << "observed before the reply";
    }
  }
}

TEST_F(Control, TheAppsOwnRequestsNeedNoSocket) {
  start();
  settle();
  // request takes the same ControlRequest values the socket lines are parsed into, with no socket
  // or framing involved.
  const auto reply = request(ControlRequest{ControlRequest::Tunnel{true}});
  ASSERT_TRUE(reply.status);
  EXPECT_TRUE(reply.status->tunnelOn);
  EXPECT_EQ(request(ControlRequest{ControlRequest::Forget{"X"}}).error, "no phone X");
  EXPECT_EQ(request(ControlRequest{ControlRequest::FixRouting{}}).message, "nothing to fix");
}

TEST_F(Control, AnotherUsersPeerIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  start();
  settle();
  // Open the way through the file modes, so that only the peer check stands.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_.path() / "control.sock").c_str(), 0666);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (dir_.path() / "control.sock").string();
  // The copy includes the terminating NUL, hence size plus one.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  // In the child, every failure exits with its own code (2 for setuid, 3 for connect), so the
  // parent's check for 0 shows which step broke.
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    ::close(pipe_fds[0]);
    // 65534 is simply a uid other than root's and other than the engine's, so peer_allowed must
    // refuse it.
    if (::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    (void)!::send(fd, "\"status\"\n", 9, MSG_NOSIGNAL);  // the engine may have closed already
    char buffer[256];
    ssize_t count = 0;
    // The child reads until the engine closes the connection and forwards everything it got
    // through the pipe.
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
      (void)!::write(pipe_fds[1], buffer, static_cast<std::size_t>(count));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[256];
  ssize_t count = 0;
  // The loop ends only once every write end is closed, which is why the parent closed its own
  // write end before reading.
  while ((count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Another user gets one error line with the refusal text and never the status snapshot.
  const std::string refusal = json{{"error", std::string(refused_peer_text)}}.dump() + "\n";
  EXPECT_EQ(got, refusal) << "no snapshot for another user, but the reason";
  EXPECT_TRUE(ask("\"status\"\n").contains("status")) << "our own user still gets it";
}

TEST(PeerAllowed, TheEnginesOwnUserAndRoot) {
  // Only the uid matters here; the other two credential fields are fixed at 1.
  const auto peer = [](uid_t uid) { return std::optional<os::PeerCredentials>(os::PeerCredentials{1, uid, 1}); };
  EXPECT_TRUE(peer_allowed(peer(1000), 1000));
  EXPECT_TRUE(peer_allowed(peer(0), 1000)) << "root can read the secret anyway";
  EXPECT_TRUE(peer_allowed(peer(0), 0));
  EXPECT_FALSE(peer_allowed(peer(1001), 1000));
  EXPECT_FALSE(peer_allowed(peer(65534), 0));
  // Credentials that cannot be read count as a refusal.
  EXPECT_FALSE(peer_allowed(std::nullopt, 1000)) << "credentials that cannot be read";
}

TEST(BindControlSocket, ReplacesAStaleSocketAndRefusesALiveOne) {
  runtime::Runtime rt(2);
  testing::TempDir tmp;
  const auto path = tmp.path() / "control.sock";
  // A socket file nobody answers on any more.
  ASSERT_TRUE(os::listen_unix(os::unix_address(path.native()).value()));
  auto live = bind_control_socket(tmp.path(), rt.executor());
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(testing::mode_of(path), 0600U);
  // Close-on-exec stops the listening socket from leaking into processes the engine starts.
  EXPECT_TRUE(::fcntl(live->native_handle(), F_GETFD) & FD_CLOEXEC);

  auto second = bind_control_socket(tmp.path(), rt.executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "LanternQuill is already running");
  // The second bind found a listener answering, so it left the file in place and reported that
  // another instance runs.
  EXPECT_TRUE(std::filesystem::exists(path)) << "a live socket is never removed";
}

TEST(BindControlSocket, APathTooLongForASocketIsAnError) {
  runtime::Runtime rt(2);
  testing::TempDir tmp;
  // A 120-character directory name alone is longer than the sun_path field of sockaddr_un, so the
  // socket path cannot fit.
  const auto deep = tmp.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  auto bound = bind_control_socket(deep, rt.executor());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), Error::os(ENAMETOOLONG).message());
}

TEST(RequestLine, FramingAndVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool end_of_stream;
    RequestVerdict::Kind kind;
    std::string line;
  };
  // Each case lists the chunks fed in order, whether end of stream follows, and the framed line
  // with its verdict. A line stops at its first line feed, and the feed is kept in the line.
  // Without a line feed, finish completes the line; bytes that are not UTF-8 get no reply.
  const std::vector<Case> cases = {
      {"split across reads", {"\"sta", "tus\"", "\nrest"}, false, RequestVerdict::request, "\"status\"\n"},
      {"two lines in one read", {"\"events\"\n\"status\"\n"}, false, RequestVerdict::request, "\"events\"\n"},
      {"no LF before the end", {"\"events\""}, true, RequestVerdict::request, "\"events\""},
      {"nothing at all", {}, true, RequestVerdict::unknown, ""},
      {"not UTF-8", {"\"\xc0\xaf\"\n"}, false, RequestVerdict::no_reply, "\"\xc0\xaf\"\n"},
      {"not JSON", {"status\n"}, false, RequestVerdict::unknown, "status\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLineReader reader;
    for (const auto& chunk : c.chunks) {
      reader.feed(chunk);
    }
    if (c.end_of_stream) {
      reader.finish();
    }
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(reader.line(), c.line);
    EXPECT_EQ(read_request(reader).kind, c.kind);
  }
  RequestLineReader endless;
  const std::string block(64 * 1024, 'x');
  bool complete = false;
  // 17 blocks of 64 KiB make 1,114,112 bytes with no line feed, so the limit is crossed; the loop
  // stops at the first feed that reports completion.
  for (int i = 0; i < 17 && !complete; ++i) {
    complete = endless.feed(block);
  }
  EXPECT_TRUE(complete);
  EXPECT_TRUE(endless.too_long());
  EXPECT_EQ(read_request(endless).kind, RequestVerdict::unknown);
}

}  // namespace
}  // namespace lanternquill::engine
