#include "cli.hpp"

#include "os/os.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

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
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {}, {"tunnel"}, {"tunnel", "maybe"}, {"forget"}, {"routing"}, {"status", "extra"}, {"reboot"}}) {
    EXPECT_TRUE(std::holds_alternative<Usage>(parse_arguments(wrong))) << (wrong.empty() ? "" : wrong[0]);
  }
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
  EXPECT_EQ(format_status(json::parse(R"({"phones":[],"detected":[],"warnings":[],"tunnel":"off","tunnelOn":false})")),
            "Remote access: off (relay off)\nNo iPhone yet.\n");
}

TEST(Run, NoEngineIsAPlainErrorMessage) {
  std::ostringstream out;
  std::ostringstream err;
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
    while ((fd = ::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const os::Fd connection(fd);
    finished.wait();  // holds the connection open, silent
  });
  std::ostringstream out;
  std::ostringstream err;
  const auto began = std::chrono::steady_clock::now();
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
  EXPECT_LT(took, std::chrono::seconds(20)) << "ended by the limit, not by the engine";
  EXPECT_EQ(reply_time_limit, std::chrono::seconds(30)) << "long enough for a routing repair";
}

}  // namespace
}  // namespace lanternquill::cli
