// Test support: snapshots as the engine would publish them.
#pragma once

#include "state/model.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::testing {

// Builds a phone entry with HTTP and SOCKS URLs on the loopback address at its port. Only a ready
// phone gets an interface and an IPv4 address; any other status leaves them at PhoneEntry's
// defaults.
inline PhoneEntry phone(std::string udid, std::string name, std::uint16_t port, PhoneStatus status) {
  PhoneEntry entry;
  entry.udid = std::move(udid);
  entry.name = std::move(name);
  entry.port = port;
  entry.status = status;
  entry.httpURL = "http://127.0.0.1:" + std::to_string(port);
  entry.socksURL = "socks5h://127.0.0.1:" + std::to_string(port);
  if (status == PhoneStatus::ready) {
    entry.interface = "en5";
    entry.ipv4 = "172.20.10.2";
  }
  return entry;
}

// A detected link that carries only its udid; every other field keeps its default.
inline Link detected_link(std::string udid) {
  Link link;
  link.udid = std::move(udid);
  return link;
}

// Each helper wraps one Warning alternative, so a test can build its warning list in one line.
inline Warning primary(std::string name) { return Warning{Warning::PhoneIsPrimary{std::move(name)}}; }
inline Warning above(std::string service, std::string network) {
  return Warning{Warning::PhoneAboveNetwork{std::move(service), std::move(network)}};
}
inline Warning held_down(std::string service, std::string name) {
  return Warning{Warning::PhoneLinkDisabled{std::move(service), std::move(name)}};
}

}  // namespace lanternquill::testing
