// The control socket: binding "control.sock", the accept loop, one request per connection, and
// the reader of the request line. Internal to the engine module.
#pragma once

#include "engine/engine.hpp"
#include "os/os.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::engine {

using ControlSocket = boost::asio::local::stream_protocol::socket;

/// The reply text for a request line that does not read as a request.
inline constexpr std::string_view unknown_request_text = "unknown request; update the lanternquill CLI and app together";

/// The control socket's file: "control.sock" in the data folder `dir`.
std::filesystem::path control_socket_path(const std::filesystem::path& dir);

/// Binds the listening control socket "control.sock" in `dir` (mode 0600), replacing a stale
/// one; fails with "LanternQuill is already running" when another engine answers there.
Result<runtime::Listener> bind_control_socket(const std::filesystem::path& dir,
                                              const boost::asio::any_io_executor& executor);

/// The reply error for a peer of another user.
inline constexpr std::string_view refused_peer_text =
    "permission denied: only the user who runs LanternQuill, or root, may use its control socket";

/// Whether a control client may ask: the snapshot carries every remote password, so only the
/// engine's own user `own`, and root (who can read the secret anyway), may.
bool peer_allowed(const std::optional<os::PeerCredentials>& peer, uid_t own);

/// Accepts control connections until cancelled, each served by a task of the engine's own.
boost::asio::awaitable<void> serve_control(runtime::Listener listener, Engine engine,
                                           std::chrono::steady_clock::duration time_limit);

/// Serves exactly one request on one connection: one line in, one reply line out, then closes.
/// A peer that may not ask gets the error `refused_peer_text` at once; one that takes longer
/// than `time_limit` to send its line is dropped without a reply.
boost::asio::awaitable<void> serve_control_client(ControlSocket socket, Engine engine,
                                                  std::chrono::steady_clock::duration time_limit);

/// The longest request line read; a longer one is answered as an unknown request.
inline constexpr std::size_t max_request_line = std::size_t{1} << 20;

/// Collects one request line from the bytes a client sends: up to and including the first LF,
/// or everything up to the end of its stream. Pure.
class RequestLineReader {
 public:
  /// Takes the next bytes; returns true once the line is complete (LF seen, or longer than
  /// `max_request_line`). Bytes after the first LF are never kept.
  bool feed(std::string_view bytes);
  /// The end of the client's stream: whatever was sent is the line.
  void finish() noexcept { complete_ = true; }

  [[nodiscard]] bool complete() const noexcept { return complete_; }
  [[nodiscard]] bool too_long() const noexcept { return too_long_; }
  [[nodiscard]] const std::string& line() const noexcept { return line_; }

 private:
  std::string line_;
  bool complete_ = false;
  bool too_long_ = false;
};

/// How a complete request line is answered: not at all (not UTF-8), with the unknown-request
/// error, or by handling the request.
struct RequestVerdict {
  enum Kind { no_reply, unknown, request } kind = unknown;
  std::optional<ControlRequest> value;
};

RequestVerdict read_request(const RequestLineReader& reader);

}  // namespace lanternquill::engine
