#include "cli.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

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

}  // namespace
}  // namespace lanternquill::cli
