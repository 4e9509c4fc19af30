// The command-line companion: one request per connection to the engine's control socket, the
// reply shown as text (or raw with --json).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternquill::cli {

/// What the reply of a command is shown as.
enum class Show { status, message, events };

/// One parsed command line.
struct Command {
  std::string request;  // the request line, without its line end
  Show show = Show::status;
  bool json = false;    // print the raw reply line instead
};

struct Help {};
struct Usage {
  std::string problem;
};

/// Reads the arguments (without the program name).
std::variant<Command, Help, Usage> parse_arguments(const std::vector<std::string>& args);

/// The usage text.
std::string help_text();

/// The readable form of a status snapshot, of any shape: what is missing or of the wrong type
/// is left out. Control characters in its texts are shown escaped (see `printable`).
std::string format_status(const nlohmann::json& status);

/// `text` with its control characters escaped, so that a phone or service name cannot steer the
/// terminal: U+0000 to U+001F and U+007F as "\x1b", U+0080 to U+009F as "\u009b".
std::string printable(std::string_view text);

/// How deep a reply may nest; a deeper one is not readable.
inline constexpr int max_reply_depth = 64;

/// The engine's reply line parsed, or discarded when it is not JSON or nests too deep. Never
/// throws.
nlohmann::json parse_reply(std::string_view reply);

/// How long the engine may take to answer: long enough for a routing repair.
inline constexpr std::chrono::milliseconds reply_time_limit = std::chrono::seconds(30);

/// The longest reply read.
inline constexpr std::size_t max_reply_bytes = std::size_t{64} << 20;

/// Sends `command` to the engine serving `data_dir` and prints the answer. Returns the exit
/// status: 0 when answered, 1 on an error reply or when no engine answers, or none within
/// `reply_limit` (which holds for the connect and for each read and write).
int run(const Command& command, const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err,
        std::chrono::milliseconds reply_limit = reply_time_limit);

/// The whole program: arguments (without the program name) to exit status.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lanternquill::cli
