/*
 * Implements the command-line companion. parse_arguments turns the words into a Command holding a
 * JSON request line and a display mode. run sends that line over the engine's Unix control socket,
 * reads the reply to its end, and parses it with a depth bound. It then prints the reply raw for
 * --json, or as a status table, a message or an event list. Reply fields are read only through
 * accessors that yield empty defaults for any wrong type, and every echoed text passes through
 * printable; main maps the outcome to exit status 0, 1 or 2.
 */
#include "cli.hpp"

#include "os/os.hpp"
#include "state/json.hpp"
#include "state/state.hpp"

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
  // Only UTF-8 continuation bytes (10xxxxxx) are skipped, so "Bö", three bytes, has width 2.
  std::size_t characters = 0;
  for (const char byte : text) {
    characters += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U ? 1 : 0;
  }
  return characters;
}

std::string pad(const std::string& text, std::size_t to) {
  // Text already at or past `to` characters comes back unchanged.
  return text + std::string(to > width(text) ? to - width(text) : 0, ' ');
}

// What the engine's reply holds is read only through these: a member of the wrong type, or of a
// value that is not an object, reads as missing, so no reply can reach an exception.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string text_of(const json& value, const char* key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

bool flag_of(const json& value, const char* key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// The array at `key`, or an empty one.
const json& list_of(const json& value, const char* key) {
  // A static empty array, so the returned reference stays valid after the call.
  static const json none = json::array();
  const json* found = member(value, key);
  return found != nullptr && found->is_array() ? *found : none;
}

// Compact JSON of a value shown as it came; text that is not UTF-8 cannot come from a parsed
// reply, but is replaced all the same rather than thrown on.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string tunnel_text(const json& status) {
  const json* tunnel = member(status, "tunnel");
  if (tunnel == nullptr) {
    return "off";
  }
  if (tunnel->is_string()) {
    return tunnel->get<std::string>();
  }
  // With an "online" member the hostname is shown, or nothing after "online at " when it is
  // missing or not a string.
  if (const json* online = member(*tunnel, "online")) {
    return "online at " + text_of(*online, "hostname");
  }
  if (const json* failed = member(*tunnel, "failed"); failed != nullptr && failed->is_string()) {
    return "failed: " + failed->get<std::string>();
  }
  // Any other shape is shown as compact JSON.
  return dumped(*tunnel);
}

std::string warning_text(const json& warning) {
  // The warning goes through the state parser and is worded as the application words it; a kind it
  // cannot read is shown as its raw JSON.
  auto read = state::parse_warning(dumped(warning));
  return read ? state::warning_text(*read) : dumped(warning);
}

std::string link_text(const json& link) {
  std::string text = text_of(link, "udid");
  std::vector<std::string> facts;
  // Example: udid "C" with blocked "macLocked" gives "C (macLocked)"; with no facts, just "C".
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
  // Examples: 30000 ms gives "30 seconds", 1000 ms "1 second", and 300 ms "300 milliseconds".
  if (limit.count() % 1000 == 0) {
    const auto seconds = limit.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(limit.count()) + " milliseconds";
}

// An argument as valid UTF-8 (bad bytes become U+FFFD), for echoing it in a message.
std::string as_text(const std::string& argument) {
  // The raw bytes are dumped with replacement and parsed back, so "st\xFF" returns as "st"
  // followed by the three bytes of U+FFFD.
  return json::parse(json(argument).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

std::string printable(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL become two hex digits: ESC (0x1B) shows as "\x1b".
    if (byte < 0x20 || byte == 0x7F) {
      shown += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (U+009B opens a control sequence as ESC [ does).
      const auto second = static_cast<unsigned char>(text[++i]);
      shown += {'\\', 'u', '0', '0', digits[second >> 4], digits[second & 15]};
    } else {
      shown.push_back(text[i]);
    }
  }
  return shown;
}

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

// --help or -h anywhere wins, even after a verb, and --json may stand anywhere.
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
  // The count of words after the verb.
  const auto arguments = words.size() - 1;
  ControlRequest request;
  if (verb == "status" && arguments == 0) {
    request.value = ControlRequest::Status{};
  } else if (verb == "tunnel" && arguments == 1 && (words[1] == "on" || words[1] == "off")) {
    request.value = ControlRequest::Tunnel{words[1] == "on"};
  } else if (verb == "forget" && arguments == 1) {
    request.value = ControlRequest::Forget{words[1]};
  } else if (verb == "routing" && arguments == 1 && words[1] == "--fix") {
    request.value = ControlRequest::FixRouting{};
    // The routing repair answers with a message, not a status.
    command.show = Show::message;
  } else if (verb == "events" && arguments == 0) {
    request.value = ControlRequest::Events{};
    command.show = Show::events;
  } else if (verb == "status" || verb == "tunnel" || verb == "forget" || verb == "routing" || verb == "events") {
    return Usage{"wrong arguments for " + verb};
  } else {
    // The unknown verb is echoed only after UTF-8 repair and escaping, so it cannot carry control
    // sequences to the terminal.
    return Usage{"unknown command " + printable(as_text(verb))};
  }
  auto line = state::request_json(request);
  if (!line) {
    return Usage{"the UDID is not valid UTF-8"};  // no phone's udid is, and JSON cannot carry it
  }
  command.request = std::move(*line);
  return command;
}

std::string format_status(const json& status) {
  std::ostringstream out;
  out << "Remote access: " << (flag_of(status, "tunnelOn") ? "on" : "off") << " (relay "
      << printable(tunnel_text(status)) << ")\n";
  const json& phones = list_of(status, "phones");
  if (phones.empty()) {
    out << "No iPhone yet.\n";
  } else {
    // Row 0 is the header, and column widths are taken over it and every phone row.
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "UDID", "HTTP", "SOCKS"}};
    for (const auto& phone : phones) {
      std::vector<std::string> row;
      for (const char* key : {"name", "status", "udid", "httpURL", "socksURL"}) {
        row.push_back(printable(text_of(phone, key)));
      }
      rows.push_back(std::move(row));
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
        // Every column but the last is padded to its widest cell plus two spaces; the last is left
        // unpadded.
        line += i + 1 < rows[r].size() ? pad(rows[r][i], widths[i] + 2) : rows[r][i];
      }
      out << line << "\n";
      if (r == 0) {
        continue;
      }
      // Table row r is phone r - 1, because row 0 is the header; its remote and error lines go
      // right under it.
      const json& phone = phones[r - 1];
      if (auto remote = text_of(phone, "tunnelURL"); !remote.empty()) {
        out << "  remote: " << printable(remote) << "\n";
      }
      if (auto error = text_of(phone, "error"); !error.empty()) {
        out << "  error: " << printable(error) << "\n";
      }
    }
  }
  if (const json& detected = list_of(status, "detected"); !detected.empty()) {
    out << "Attached, not recorded:\n";
    for (const auto& link : detected) {
      out << "  " << printable(link_text(link)) << "\n";
    }
  }
  for (const auto& warning : list_of(status, "warnings")) {
    out << "Warning: " << printable(warning_text(warning)) << "\n";
  }
  return out.str();
}

json parse_reply(std::string_view reply) {
  struct TooDeep {};
  // Values nested past a reply's few levels are refused while parsing, before anything that
  // walks them (a copy, a dump) could recurse that deep.
  const json::parser_callback_t bounded = [](int depth, json::parse_event_t, json&) {
    // Past max_reply_depth the callback throws TooDeep, which the catch below turns into a
    // discarded value.
    if (depth > max_reply_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    // With exceptions off, text that is not JSON also comes back discarded instead of throwing.
    return json::parse(reply, bounded, false);
  } catch (const TooDeep&) {
    return json(json::value_t::discarded);
  }
}

int run(const Command& command, const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err,
        std::chrono::milliseconds reply_limit) {
  const auto path = data_dir / "control.sock";
  const auto no_answer = [&](const std::string& why) {
    err << "lanternquill: LanternQuill does not answer on " << printable(as_text(path.string())) << ": " << why << "\n";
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
  // The request goes out as one line; closing the write side then tells an engine that reads to
  // end of stream that the request is complete.
  if (auto sent = os::write_all(connection->get(), command.request + "\n"); !sent) {
    return no_answer(sent.error().message());
  }
  ::shutdown(connection->get(), SHUT_WR);
  // Reads until the engine closes, taking at most max_reply_bytes.
  auto received = os::read_all(connection->get(), max_reply_bytes);
  if (!received) {
    const int number = received.error().os_number();
    // EAGAIN or EWOULDBLOCK from the read is taken as the reply limit running out; any other error
    // is reported as it is.
    if (number != EAGAIN && number != EWOULDBLOCK) {
      return no_answer(received.error().message());
    }
    return no_answer("no reply within " + limit_text(reply_limit) +
                     " (the application may be busy or stuck; try again, or restart LanternQuill)");
  }
  const std::string& reply = *received;
  const json parsed = parse_reply(reply);
  // An empty reply, text that is not JSON, one nested too deep, and a value that is not an object
  // all count as no answer.
  if (reply.empty() || parsed.is_discarded() || !parsed.is_object()) {
    return no_answer(reply.empty() ? "the connection closed without a reply" : "the reply is not readable");
  }
  // An "error" member of any type ends with status 1; a string is shown as it is, anything else as
  // compact JSON, and --json still prints the raw reply.
  if (const json* error = member(parsed, "error")) {
    err << "lanternquill: " << printable(error->is_string() ? error->get<std::string>() : dumped(*error)) << "\n";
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
    case Show::status: {
      const json* status = member(parsed, "status");
      // A missing status shows as an empty object: "Remote access: off (relay off)" and "No iPhone
      // yet."
      out << format_status(status != nullptr ? *status : json::object());
      break;
    }
    case Show::message:
      out << printable(text_of(parsed, "message")) << "\n";
      break;
    case Show::events:
      for (const auto& event : list_of(parsed, "events")) {
        // Events that are not strings are shown as compact JSON.
        out << printable(event.is_string() ? event.get<std::string>() : dumped(event)) << "\n";
      }
      break;
  }
  return 0;
}

// The exit status is 0 for help or an answer, 2 for a usage problem, and 1 for an error reply or a
// failure.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    const auto parsed = parse_arguments(args);
    if (std::holds_alternative<Help>(parsed)) {
      out << help_text();
      return 0;
    }
    if (const auto* usage = std::get_if<Usage>(&parsed)) {
      err << "lanternquill: " << usage->problem << "\n" << help_text();
      return 2;
    }
    // The reply limit is left at its default, reply_time_limit.
    return run(std::get<Command>(parsed), os::default_data_directory(), out, err);
  } catch (const std::exception& failure) {
    // Nothing above is meant to throw on any input; should something (memory) run out, it is said
    // plainly all the same.
    err << "lanternquill: " << printable(failure.what()) << "\n";
    return 1;
  }
}

}  // namespace lanternquill::cli
