/*
 * Tests the command-line companion. Argument cases check the request lines and display modes, and
 * which word lists are refused. Status cases check the table layout, warnings worded by the state
 * module, escaping of control characters, and replies of odd shapes. The run cases put a
 * CannedEngine thread on a Unix socket in a temporary directory; the remaining cases cover a
 * missing engine and one that never answers within its limit.
 */
#include "cli.hpp"

#include "os/os.hpp"
#include "state/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace lanternquill::cli {
namespace {

using nlohmann::json;

TEST(Arguments, MakeTheRequestLinesTheEngineReads) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
    Show show;
    bool json;
  };
  // Each request is the line state::request_json writes, so the quotes inside the udid reach it
  // escaped.
  const std::vector<Case> cases = {
      {{"status"}, "\"status\"", Show::status, false},
      {{"status", "--json"}, "\"status\"", Show::status, true},
      {{"--json", "events"}, "\"events\"", Show::events, true},
      {{"tunnel", "on"}, R"({"tunnel":{"on":true}})", Show::status, false},
      {{"tunnel", "off"}, R"({"tunnel":{"on":false}})", Show::status, false},
      {{"forget", "00008030-\"x\""}, R"({"forget":{"udid":"00008030-\"x\""}})", Show::status, false},
      {{"routing", "--fix"}, "\"fixRouting\"", Show::message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto parsed = parse_arguments(c.args);
    ASSERT_TRUE(std::holds_alternative<Command>(parsed));
    const auto& command = std::get<Command>(parsed);
    EXPECT_EQ(command.request, c.request);
    EXPECT_EQ(command.show, c.show);
    EXPECT_EQ(command.json, c.json);
  }
  // Each list must be refused: no command, missing or extra words, a bad tunnel value, an unknown
  // verb.
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {}, {"tunnel"}, {"tunnel", "maybe"}, {"forget"}, {"routing"}, {"status", "extra"}, {"reboot"}}) {
    EXPECT_TRUE(std::holds_alternative<Usage>(parse_arguments(wrong))) << (wrong.empty() ? "" : wrong[0]);
  }
  // --help after a verb still gives Help.
  EXPECT_TRUE(std::holds_alternative<Help>(parse_arguments({"tunnel", "--help"})));
}

TEST(Status, IsATableWithTheRestBelow) {
  const auto status = json::parse(R"({
    "phones":[
      {"udid":"A1","name":"Anna's iPhone","port":7701,"status":"ready","interface":"en5","ipv4":"172.20.10.2",
       "httpURL":"http://127.0.0.1:7701","socksURL":"socks5h://127.0.0.1:7701",
       "tunnelURL":"https://lanternquill:pw@route.relay.example"},
      {"udid":"B22","name":"Bö","port":7702,"status":"unplugged","httpURL":"http://127.0.0.1:7702",
       "socksURL":"socks5h://127.0.0.1:7702","error":"address in use"}],
    "detected":[{"udid":"C","blocked":"macLocked"}],
    "warnings":[{"phoneAboveNetwork":{"phone_service":"iPhone USB","network":"Wi-Fi"}}],
    "tunnel":{"online":{"hostname":"relay.example"}},
    "tunnelOn":true})");
  // "Bö" counts as two characters, so its row lines up with the ASCII names; NAME is 13 wide plus
  // two spaces.
  EXPECT_EQ(format_status(status),
            "Remote access: on (relay online at relay.example)\n"
            "NAME           STATUS     UDID  HTTP                   SOCKS\n"
            "Anna's iPhone  ready      A1    http://127.0.0.1:7701  socks5h://127.0.0.1:7701\n"
            "  remote: https://lanternquill:pw@route.relay.example\n"
            "Bö             unplugged  B22   http://127.0.0.1:7702  socks5h://127.0.0.1:7702\n"
            "  error: address in use\n"
            "Attached, not recorded:\n"
            "  C (macLocked)\n"
            "Warning: iPhone USB is above Wi-Fi in the network service order, so macOS can send all traffic "
            "through an iPhone.\n");
  // A tunnel given as a string is shown as it is.
  EXPECT_EQ(format_status(json::parse(R"({"phones":[],"detected":[],"warnings":[],"tunnel":"off","tunnelOn":false})")),
            "Remote access: off (relay off)\nNo iPhone yet.\n");
}

TEST(Arguments, AUdidThatIsNotUtf8IsRefusedPlainly) {
  std::ostringstream out;
  std::ostringstream err;
  // A refused command exits 2 with the message and usage on err and nothing on out.
  EXPECT_EQ(main({"forget", "\xFF"}, out, err), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "lanternquill: the UDID is not valid UTF-8\n" + help_text());
  std::ostringstream out2;
  std::ostringstream err2;
  EXPECT_EQ(main({"st\xFF\x1b[2J"}, out2, err2), 2);
  // \xFF is repaired to the U+FFFD bytes, and ESC is then escaped as \x1b.
  EXPECT_TRUE(err2.str().starts_with("lanternquill: unknown command st\xEF\xBF\xBD\\x1b[2J\n")) << err2.str();
}

TEST(Status, WarningsReadAsTheApplicationWritesThemWithoutSplicingAValueIn) {
  // Braces in the names check that each warning is printed as the text it holds, with no
  // placeholder filled in.
  const Warning warnings[] = {
      Warning{Warning::PhoneIsPrimary{"Anna's iPhone"}},
      Warning{Warning::PhoneAboveNetwork{"USB {}", "Wi-Fi"}},
      Warning{Warning::PhoneLinkDisabled{"iPhone {} USB", "{}"}},
  };
  for (const auto& warning : warnings) {
    const std::string text = state::warning_text(warning);
    SCOPED_TRACE(text);
    Snapshot snapshot;
    snapshot.warnings = {warning};
    ControlResponse response;
    response.status = snapshot;
    // The status goes through the state module's own writer, so the shown warning must match
    // warning_text exactly.
    const auto line = state::response_json(response);
    const auto status = json::parse(line)["status"];
    EXPECT_EQ(format_status(status), "Remote access: off (relay off)\nNo iPhone yet.\nWarning: " + text + "\n");
  }
  EXPECT_EQ(format_status(json::parse(R"({"warnings":[{"phoneAboveNetwork":{"phone_service":"USB {}","network":"Wi-Fi"}}]})")),
            "Remote access: off (relay off)\nNo iPhone yet.\nWarning: USB {} is above Wi-Fi in the network service "
            "order, so macOS can send all traffic through an iPhone.\n");
  // A warning kind the parser does not know comes out as its raw JSON.
  EXPECT_EQ(format_status(json::parse(R"({"warnings":[{"phoneOnFire":{"name":"x"}}]})")),
            "Remote access: off (relay off)\nNo iPhone yet.\nWarning: {\"phoneOnFire\":{\"name\":\"x\"}}\n")
      << "a warning of a newer engine, as it came";
}

TEST(Status, ControlCharactersInNamesAreShownEscaped) {
  const auto status = json::parse(
      "{\"phones\":[{\"udid\":\"A\",\"name\":\"Evil\\u001b]0;owned\\u0007\",\"status\":\"ready\","
      "\"httpURL\":\"h\",\"socksURL\":\"s\",\"error\":\"bad\\u009b2J\"}],"
      "\"warnings\":[{\"phoneIsPrimary\":{\"name\":\"Del\\u007f \\u00e9\"}}],\"tunnel\":\"off\"}");
  // The NAME column is sized after escaping: the escaped name is 20 characters, plus two spaces.
  EXPECT_EQ(format_status(status),
            "Remote access: off (relay off)\n"
            "NAME                  STATUS  UDID  HTTP  SOCKS\n"
            "Evil\\x1b]0;owned\\x07  ready   A     h     s\n"
            "  error: bad\\u009b2J\n"
            "Warning: All traffic of this Mac goes through Del\\x7f \xC3\xA9, not only the proxies. Move iPhone "
            "services below Wi-Fi and Ethernet.\n");
  // Tab and newline are escaped, while U+00A0, whose first byte is also 0xC2, is kept.
  EXPECT_EQ(printable("tab\tnew\nline \xC2\xA0 kept"), "tab\\x09new\\x0aline \xC2\xA0 kept") << "U+00A0 is no control";
}

TEST(Status, AReplyOfAnyShapeIsShownWithoutThrowing) {
  // Each text is a non-object value or an object whose members have wrong types; the check is only
  // that nothing throws.
  for (const char* text :
       {R"(5)", R"("status")", R"([1,2])", R"({"tunnelOn":"yes","tunnel":7,"phones":"x","detected":{},"warnings":3})",
        R"({"phones":{"a":{"name":"keyed"}},"detected":[5,"x",{"udid":1}],"warnings":[[],{"phoneIsPrimary":5}]})",
        R"({"phones":[5,"x",null,{"name":["n"],"udid":{"x":1}}],"tunnel":{"online":5,"failed":1}})",
        R"({"tunnel":{"failed":{"x":[1]}}})"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW((void)format_status(json::parse(text)));
  }
}

// An engine that answers every connection with `reply`, until the test ends.
class CannedEngine {
 public:
  // thread_ is the last member, so the listening socket and reply exist before serve runs.
  CannedEngine(const std::filesystem::path& dir, std::string reply)
      : listening_(os::listen_unix(os::unix_address((dir / "control.sock").native()).value()).value()),
        reply_(std::move(reply)), thread_([this] { serve(); }) {}
  ~CannedEngine() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      // A failed accept sleeps 5 ms and loops, so stop_ is checked again.
      const os::Fd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      (void)os::read_all(connection.get(), 4096);
      (void)os::write_all(connection.get(), reply_);
    }
  }

  os::Fd listening_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Run, NoReplyReachesAnUncaughtThrow) {
  // 100000 levels, far past max_reply_depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* command;
    std::string reply;
    int status;
    std::string out;
    std::string err;  // empty: whatever it says
  } cases[] = {
      {"status", R"({"status":5})" "\n", 0, "Remote access: off (relay off)\nNo iPhone yet.\n", ""},
      {"status", R"({"status":{"phones":{"a":{"name":"x"}},"tunnelOn":1}})" "\n", 0,
       "Remote access: off (relay off)\nNo iPhone yet.\n", ""},
      {"status", R"({"status":{"phones":[{"name":"x"},7]}})" "\n", 0,
       "Remote access: off (relay off)\nNAME  STATUS  UDID  HTTP  SOCKS\nx                         \n"
       "                          \n", ""},
      {"events", R"({"events":"x"})" "\n", 0, "", ""},
      {"events", R"({"events":[1,{"a":"\u0007"},"line\u001b"]})" "\n", 0, "1\n{\"a\":\"\\u0007\"}\nline\\x1b\n", ""},
      {"routing", R"({"message":["x"]})" "\n", 0, "\n", ""},
      {"status", R"({"error":{"why":[1]}})" "\n", 1, "", "lanternquill: {\"why\":[1]}\n"},
      {"status", R"({"error":"denied\u001b[31m"})" "\n", 1, "", "lanternquill: denied\\x1b[31m\n"},
      {"status", "{\"status\":" + deep + "}\n", 1, "", ""},
      {"status", "[" + deep + "]\n", 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    testing::TempDir dir;
    CannedEngine engine(dir.path(), c.reply);
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> args{c.command};
    // routing parses only with its second word.
    if (std::string(c.command) == "routing") args.emplace_back("--fix");
    int status = -1;
    // Each case gets its own directory and engine, so the socket paths never meet.
    EXPECT_NO_THROW(status = run(std::get<Command>(parse_arguments(args)), dir.path(), out, err));
    EXPECT_EQ(status, c.status) << err.str();
    EXPECT_EQ(out.str(), c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(err.str(), c.err);
    }
  }
  testing::TempDir dir;
  const std::string raw = "{\"status\":{\"phones\":[{\"name\":\"\\u001b[2J\"}]}}\n";
  CannedEngine engine(dir.path(), raw);
  std::ostringstream out;
  std::ostringstream err;
  // With --json the name's escape sequence comes through unescaped, byte for byte.
  EXPECT_EQ(run(std::get<Command>(parse_arguments({"--json", "status"})), dir.path(), out, err), 0);
  EXPECT_EQ(out.str(), raw) << "--json gives the reply as it came";
}

TEST(Run, NoEngineIsAPlainErrorMessage) {
  std::ostringstream out;
  std::ostringstream err;
  // No socket exists under this path, so the connect fails and run exits 1.
  const auto status = run(std::get<Command>(parse_arguments({"status"})), "/nonexistent/lanternquill", out, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("lanternquill: LanternQuill does not answer on /nonexistent/lanternquill/control.sock: "))
      << err.str();
}

// An engine that takes the connection and the request, and never answers.
TEST(Run, ASilentEngineEndsInAnErrorWithinTheLimit) {
  testing::TempDir dir;
  const auto address = os::unix_address((dir.path() / "control.sock").native()).value();
  auto listening = os::listen_unix(address);
  ASSERT_TRUE(listening);
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread engine([&] {
    int fd = -1;
    // The accept is retried while it reports EAGAIN or EINTR.
    while ((fd = ::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const os::Fd connection(fd);
    // The connection stays open and silent until the test sets done, so only the reply limit can
    // end run.
    finished.wait();  // holds the connection open, silent
  });
  std::ostringstream out;
  std::ostringstream err;
  const auto began = std::chrono::steady_clock::now();
  // A 300 ms limit, worded by limit_text as "300 milliseconds".
  const auto status =
      run(std::get<Command>(parse_arguments({"status"})), dir.path(), out, err, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - began;
  done.set_value();
  engine.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "lanternquill: LanternQuill does not answer on " + (dir.path() / "control.sock").string() +
                           ": no reply within 300 milliseconds (the application may be busy or stuck; try again, "
                           "or restart LanternQuill)\n");
  // A loose bound: it only shows the limit ended the wait, not the engine.
  EXPECT_LT(took, std::chrono::seconds(20)) << "ended by the limit, not by the engine";
  EXPECT_EQ(reply_time_limit, std::chrono::seconds(30)) << "long enough for a routing repair";
}

}  // namespace
}  // namespace lanternquill::cli
