// Test support: the relay's front door, a plain TCP port on 127.0.0.1 where remote clients
// connect. It reads each client's TLS ClientHello (without terminating TLS), takes the server
// name it asks for, "{route label}.{tunnel host name}", and hands the connection to the test
// relay's attached session of that route and host name (`TestRelay::forward`, with a fresh
// connection id and the bytes already read); a client whose name no session serves, that sends
// no TLS, or that does not finish its ClientHello in time is closed.
//
// It runs on a thread of its own; every method is thread-safe.
#pragma once

#include "tunnel/test_relay.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanternquill::testing {

/// What became of one client of the front door.
struct FrontDoorArrival {
  std::string server_name;  // as the client sent it; empty when it sent none or no TLS
  std::uint32_t conn = 0;   // the connection id it was relayed as; 0 when it was closed
  std::string refusal;      // why it was closed; empty when it was relayed
};

class FrontDoor {
 public:
  struct Options {
    /// 0: any free port.
    std::uint16_t port = 0;
    /// From the accept to the whole ClientHello.
    std::chrono::steady_clock::duration hello_limit = std::chrono::seconds(10);
  };

  /// Listens at once; `relay` must outlive the front door.
  explicit FrontDoor(TestRelay& relay);
  FrontDoor(TestRelay& relay, Options options);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  /// The port on 127.0.0.1.
  [[nodiscard]] std::uint16_t port() const noexcept;
  /// Every client that has been relayed or closed so far, in that order.
  [[nodiscard]] std::vector<FrontDoorArrival> arrivals() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanternquill::testing
