#include "cli.hpp"

#include "os/os.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <ostream>
#include <sstream>

namespace lanternquill::cli {

namespace {

using nlohmann::json;

// Characters, not bytes: names are UTF-8.
std::size_t width(const std::string& text) {
  std::size_t characters = 0;
  for (const char byte : text) {
    characters += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U ? 1 : 0;
  }
  return characters;
}

std::string pad(const std::string& text, std::size_t to) {
  return text + std::string(to > width(text) ? to - width(text) : 0, ' ');
}

std::string text_of(const json& value, const char* key) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string tunnel_text(const json& tunnel) {
  if (tunnel.is_string()) {
    return tunnel.get<std::string>();
  }
  if (tunnel.contains("online")) {
    return "online at " + text_of(tunnel["online"], "hostname");
  }
  if (tunnel.contains("failed") && tunnel["failed"].is_string()) {
    return "failed: " + tunnel["failed"].get<std::string>();
  }
  return tunnel.dump();
}

std::string fill(std::string text, std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    const auto at = text.find("{}");
    if (at == std::string::npos) {
      break;
    }
    text.replace(at, 2, value);
  }
  return text;
}

std::string warning_text(const json& warning) {
  if (const auto it = warning.find("phoneIsPrimary"); it != warning.end()) {
    return fill("All traffic of this Mac goes through {}, not only the proxies. Move iPhone services below Wi-Fi "
                "and Ethernet.",
                {text_of(*it, "name")});
  }
  if (const auto it = warning.find("phoneAboveNetwork"); it != warning.end()) {
    return fill("{} is above {} in the network service order, so macOS can send all traffic through an iPhone.",
                {text_of(*it, "phone_service"), text_of(*it, "network")});
  }
  if (const auto it = warning.find("phoneLinkDisabled"); it != warning.end()) {
    return fill("macOS keeps {} off while Wi-Fi works (\"Disable unless needed\"), so {} has no proxy link. Fix "
                "turns that off; it asks for an administrator password.",
                {text_of(*it, "phone_service"), text_of(*it, "name")});
  }
  return warning.dump();
}

std::string link_text(const json& link) {
  std::string text = text_of(link, "udid");
  std::vector<std::string> facts;
  for (const char* key : {"interface", "ipv4", "blocked"}) {
    if (auto fact = text_of(link, key); !fact.empty()) {
      facts.push_back(std::move(fact));
    }
  }
  for (std::size_t i = 0; i < facts.size(); ++i) {
    text += (i == 0 ? " (" : ", ") + facts[i];
  }
  return facts.empty() ? text : text + ")";
}

// "30 seconds", "1 second", "250 milliseconds".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    const auto seconds = limit.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(limit.count()) + " milliseconds";
}

}  // namespace

std::string help_text() {
  return "usage: lanternquill [--json] COMMAND\n"
         "\n"
         "commands:\n"
         "  status          the phones with their status and proxy addresses, and the remote access\n"
         "  tunnel on|off   switch remote access on or off\n"
         "  forget UDID     forget a phone that is unplugged or has its Personal Hotspot off\n"
         "  routing --fix   move the iPhone services below the other networks\n"
         "  events          the recent events, oldest first\n"
         "\n"
         "options:\n"
         "  --json          print the engine's reply as it came\n"
         "  --help          print this text\n";
}

std::variant<Command, Help, Usage> parse_arguments(const std::vector<std::string>& args) {
  Command command;
  std::vector<std::string> words;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      return Help{};
    }
    if (arg == "--json") {
      command.json = true;
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) {
    return Usage{"no command given"};
  }
  const auto& verb = words[0];
  const auto arguments = words.size() - 1;
  if (verb == "status" && arguments == 0) {
    command.request = "\"status\"";
  } else if (verb == "tunnel" && arguments == 1 && (words[1] == "on" || words[1] == "off")) {
    command.request = json{{"tunnel", {{"on", words[1] == "on"}}}}.dump();
  } else if (verb == "forget" && arguments == 1) {
    command.request = json{{"forget", {{"udid", words[1]}}}}.dump();
  } else if (verb == "routing" && arguments == 1 && words[1] == "--fix") {
    command.request = "\"fixRouting\"";
    command.show = Show::message;
  } else if (verb == "events" && arguments == 0) {
    command.request = "\"events\"";
    command.show = Show::events;
  } else if (verb == "status" || verb == "tunnel" || verb == "forget" || verb == "routing" || verb == "events") {
    return Usage{"wrong arguments for " + verb};
  } else {
    return Usage{"unknown command " + verb};
  }
  return command;
}

std::string format_status(const json& status) {
  std::ostringstream out;
  out << "Remote access: " << (status.value("tunnelOn", false) ? "on" : "off") << " (relay "
      << tunnel_text(status.value("tunnel", json("off"))) << ")\n";
  const auto phones = status.value("phones", json::array());
  if (phones.empty()) {
    out << "No iPhone yet.\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "UDID", "HTTP", "SOCKS"}};
    for (const auto& phone : phones) {
      rows.push_back({text_of(phone, "name"), text_of(phone, "status"), text_of(phone, "udid"),
                      text_of(phone, "httpURL"), text_of(phone, "socksURL")});
    }
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        widths[i] = std::max(widths[i], width(row[i]));
      }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string line;
      for (std::size_t i = 0; i < rows[r].size(); ++i) {
        line += i + 1 < rows[r].size() ? pad(rows[r][i], widths[i] + 2) : rows[r][i];
      }
      out << line << "\n";
      if (r == 0) {
        continue;
      }
      const auto& phone = phones[r - 1];
      if (auto remote = text_of(phone, "tunnelURL"); !remote.empty()) {
        out << "  remote: " << remote << "\n";
      }
      if (auto error = text_of(phone, "error"); !error.empty()) {
        out << "  error: " << error << "\n";
      }
    }
  }
  if (const auto detected = status.value("detected", json::array()); !detected.empty()) {
    out << "Attached, not recorded:\n";
    for (const auto& link : detected) {
      out << "  " << link_text(link) << "\n";
    }
  }
  for (const auto& warning : status.value("warnings", json::array())) {
    out << "Warning: " << warning_text(warning) << "\n";
  }
  return out.str();
}

int run(const Command& command, const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err,
        std::chrono::milliseconds reply_limit) {
  const auto path = data_dir / "control.sock";
  const auto no_answer = [&](const std::string& why) {
    err << "lanternquill: LanternQuill does not answer on " << path.string() << ": " << why << "\n";
    return 1;
  };
  auto address = os::unix_address(path.native());
  if (!address) {
    return no_answer(address.error().message());
  }
  // The limit holds for the connect and for every read and write after it.
  auto connection = os::connect_unix(*address, reply_limit);
  if (!connection) {
    return no_answer(connection.error().message());
  }
  if (auto sent = os::write_all(connection->get(), command.request + "\n"); !sent) {
    return no_answer(sent.error().message());
  }
  ::shutdown(connection->get(), SHUT_WR);
  auto received = os::read_all(connection->get(), max_reply_bytes);
  if (!received) {
    const int number = received.error().os_number();
    if (number != EAGAIN && number != EWOULDBLOCK) {
      return no_answer(received.error().message());
    }
    return no_answer("no reply within " + limit_text(reply_limit) +
                     " (the application may be busy or stuck; try again, or restart LanternQuill)");
  }
  const std::string& reply = *received;
  const auto parsed = json::parse(reply, nullptr, false);
  if (reply.empty() || parsed.is_discarded() || !parsed.is_object()) {
    return no_answer(reply.empty() ? "the connection closed without a reply" : "the reply is not readable");
  }
  if (const auto error = parsed.find("error"); error != parsed.end()) {
    err << "lanternquill: " << (error->is_string() ? error->get<std::string>() : error->dump()) << "\n";
    if (command.json) {
      out << reply;
    }
    return 1;
  }
  if (command.json) {
    out << reply;
    return 0;
  }
  switch (command.show) {
    case Show::status:
      out << format_status(parsed.value("status", json::object()));
      break;
    case Show::message:
      out << text_of(parsed, "message") << "\n";
      break;
    case Show::events:
      for (const auto& event : parsed.value("events", json::array())) {
        out << (event.is_string() ? event.get<std::string>() : event.dump()) << "\n";
      }
      break;
  }
  return 0;
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto parsed = parse_arguments(args);
  if (std::holds_alternative<Help>(parsed)) {
    out << help_text();
    return 0;
  }
  if (const auto* usage = std::get_if<Usage>(&parsed)) {
    err << "lanternquill: " << usage->problem << "\n" << help_text();
    return 2;
  }
  return run(std::get<Command>(parsed), os::default_data_directory(), out, err);
}

}  // namespace lanternquill::cli
