// The test relay as a process, for end-to-end tests.
//
//   lq_test_relay [OPTIONS] CA-FILE
//
// Writes its authority's certificate (PEM) to CA-FILE, prints its port on 127.0.0.1 on a line of
// its own (and with --front-door the front door's on the next), then reads commands from standard input, one a line, and answers each with exactly
// one line on standard output: "ok", a JSON value, or "error: {why}". It serves until its
// standard input ends or a signal ends it.
//
// Options:
//   --heartbeat-ms N       the "heartbeat_ms" that "attached" carries (none by default)
//   --idle-timeout-ms N    the "idle_timeout_ms" that "attached" carries (none by default)
//   --front-door           opens the front door, where remote clients connect by server name
//
// Commands:
//   suspend                closes the port and every connection (the relay is gone)
//   resume                 listens again on the same port
//   forget                 forgets every tunnel (attaches then get "bad_token")
//   reissue                issues a new certificate to every tunnel that has one
//   tunnels                [{"id":…,"hostname":…,"certified":true|false},…]
//   sessions               every WebSocket so far: [{"id":1,"tunnel":…,"route":…,
//                          "hostname":…,"attached":…,"open":…},…]
//   send ID TEXT           sends TEXT as a text frame on the session ID
//   close ID | drop ID     closes the session ID with a closing handshake, or drops it
//   arrivals               the front door's clients so far: [{"server_name":…,"conn":…,
//                          "refusal":…},…] (conn 0 and a refusal: closed)
#include "tunnel/front_door.hpp"
#include "tunnel/test_relay.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using lanternquill::testing::FrontDoor;
using lanternquill::testing::TestRelay;
using json = nlohmann::ordered_json;

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "word rest": the first word and what follows its blank.
std::pair<std::string_view, std::string_view> split(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return {line, {}};
  }
  return {line.substr(0, blank), line.substr(blank + 1)};
}

std::string tunnels(TestRelay& relay) {
  json out = json::array();
  for (const auto& tunnel : relay.tunnels()) {
    out.push_back({{"id", tunnel.id}, {"hostname", tunnel.hostname}, {"certified", !tunnel.certificate.empty()}});
  }
  return out.dump();
}

std::string sessions(TestRelay& relay) {
  json out = json::array();
  for (const auto& socket : relay.sockets()) {
    out.push_back({{"id", socket.id},
                   {"tunnel", socket.tunnel_id},
                   {"route", socket.route},
                   {"hostname", socket.hostname},
                   {"attached", socket.attached},
                   {"open", socket.open}});
  }
  return out.dump();
}

std::string arrivals(const std::optional<FrontDoor>& door) {
  if (!door) {
    return "error: no front door";
  }
  json out = json::array();
  for (const auto& arrival : door->arrivals()) {
    out.push_back({{"server_name", arrival.server_name}, {"conn", arrival.conn}, {"refusal", arrival.refusal}});
  }
  return out.dump();
}

// A command on one session: "ID" or "ID REST".
std::string on_session(std::string_view args, const std::function<void(std::uint64_t, std::string_view)>& act) {
  const auto [word, rest] = split(args);
  const auto id = number<std::uint64_t>(word);
  if (!id) {
    return "error: no session id";
  }
  act(*id, rest);
  return "ok";
}

using Command = std::function<std::string(TestRelay&, std::string_view args)>;

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table{
      {"suspend", [](TestRelay& relay, std::string_view) { relay.suspend(); return std::string("ok"); }},
      {"resume", [](TestRelay& relay, std::string_view) { relay.resume(); return std::string("ok"); }},
      {"forget", [](TestRelay& relay, std::string_view) { relay.forget_tunnels(); return std::string("ok"); }},
      {"reissue", [](TestRelay& relay, std::string_view) { relay.reissue(); return std::string("ok"); }},
      {"tunnels", [](TestRelay& relay, std::string_view) { return tunnels(relay); }},
      {"sessions", [](TestRelay& relay, std::string_view) { return sessions(relay); }},
      {"send",
       [](TestRelay& relay, std::string_view args) {
         return on_session(args, [&](std::uint64_t id, std::string_view text) { relay.send_text(id, std::string(text)); });
       }},
      {"close",
       [](TestRelay& relay, std::string_view args) {
         return on_session(args, [&](std::uint64_t id, std::string_view) { relay.close_socket(id); });
       }},
      {"drop",
       [](TestRelay& relay, std::string_view args) {
         return on_session(args, [&](std::uint64_t id, std::string_view) { relay.drop_socket(id); });
       }},
  };
  return table;
}

struct Arguments {
  std::string ca_file;
  std::optional<std::int64_t> heartbeat_ms;
  std::optional<std::int64_t> idle_timeout_ms;
  bool front_door = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::int64_t> {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      return number<std::int64_t>(argv[++i]);
    };
    if (arg == "--heartbeat-ms") {
      if (!(args.heartbeat_ms = value())) {
        return std::nullopt;
      }
    } else if (arg == "--idle-timeout-ms") {
      if (!(args.idle_timeout_ms = value())) {
        return std::nullopt;
      }
    } else if (arg == "--front-door") {
      args.front_door = true;
    } else if (arg.starts_with("--") || !args.ca_file.empty()) {
      return std::nullopt;
    } else {
      args.ca_file = arg;
    }
  }
  if (args.ca_file.empty()) {
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: lq_test_relay [--heartbeat-ms N] [--idle-timeout-ms N] [--front-door] CA-FILE\n";
    return 2;
  }
  TestRelay relay;
  relay.set_attached_timings(args->heartbeat_ms, args->idle_timeout_ms);
  {
    std::ofstream ca(args->ca_file, std::ios::binary | std::ios::trunc);
    ca << relay.ca_pem();
    if (!ca) {
      std::cerr << "lq_test_relay: cannot write " << args->ca_file << "\n";
      return 1;
    }
  }
  std::cout << relay.port() << std::endl;
  std::optional<FrontDoor> door;
  if (args->front_door) {
    door.emplace(relay);
    std::cout << door->port() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) {
      continue;
    }
    const auto [word, rest] = split(line);
    if (word == "arrivals") {
      std::cout << arrivals(door) << std::endl;
      continue;
    }
    const auto command = commands().find(word);
    std::cout << (command == commands().end() ? "error: unknown command " + std::string(word)
                                              : command->second(relay, rest))
              << std::endl;
  }
  return 0;
}
