// A scripted fake usbmuxd on a Unix socket: it accepts one connection per script, in order,
// and runs each script's steps, recording every frame it reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::testing {

struct Step {
  enum class Kind { read_usbmux, read_lockdown, send, trickle, close };
  Kind kind;
  std::vector<std::string> pieces = {};  // for send: each piece waits until the last is read
  std::chrono::milliseconds pause{0};    // for trickle: between one byte and the next
};

inline Step read_usbmux() { return {Step::Kind::read_usbmux}; }
inline Step read_lockdown() { return {Step::Kind::read_lockdown}; }
inline Step send(std::string bytes) { return {Step::Kind::send, {std::move(bytes)}}; }
inline Step send_in_pieces(std::vector<std::string> pieces) {
  return {Step::Kind::send, std::move(pieces)};
}
/// Sends `bytes` one at a time, `pause` apart, until they are all sent or the client has gone.
inline Step trickle(std::string bytes, std::chrono::milliseconds pause) {
  return {Step::Kind::trickle, {std::move(bytes)}, pause};
}
inline Step close_connection() { return {Step::Kind::close}; }

struct Connection {
  std::vector<std::string> frames;  // every frame read, header included
  bool previous_closed = true;      // the client had closed the previous connection by now
};

class FakeUsbmuxd {
 public:
  FakeUsbmuxd(std::filesystem::path socket_path, std::vector<std::vector<Step>> scripts);
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;
  ~FakeUsbmuxd();

  /// Stops waiting for connections, lets the current script end, and gives the connections
  /// that were accepted.
  std::vector<Connection> finish();

 private:
  void serve();
  void run(int fd, const std::vector<Step>& script, Connection& record, bool& closed);

  std::filesystem::path path_;
  std::vector<std::vector<Step>> scripts_;
  std::vector<Connection> connections_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  bool finished_ = false;
};

/// A usbmuxd frame: the little-endian header (length, version 1, type 8, tag 1), then `payload`.
std::string usbmux_frame(const std::string& payload);
/// A lockdownd frame: the big-endian payload length, then `payload`.
std::string lockdown_frame(const std::string& payload);

}  // namespace lanternquill::testing
