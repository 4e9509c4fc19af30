// Test support: the main view's three typical states as the engine would publish them.
#pragma once

#include "ui/snapshots.hpp"

namespace lanternquill::testing {

/// Nothing plugged in yet: the set-up panel.
inline Snapshot no_phone() { return {}; }

/// One ready phone, remote access on and online: its remote address is shown.
inline Snapshot one_ready_phone_online() {
  Snapshot snapshot;
  auto anna = phone("00008110-001A2B3C0E1F", "Anna's iPhone", 7701, PhoneStatus::ready);
  anna.tunnelURL = "https://lanternquill:Xq7vR2mKp9sLd4Tw@k3v9x2.relay.example.net";
  snapshot.phones.push_back(anna);
  snapshot.tunnelOn = true;
  snapshot.tunnel = TunnelStatus{TunnelStatus::Online{"relay.example.net"}};
  return snapshot;
}

/// Two routing warnings, a phone that needs its hotspot, one waiting for its remote address,
/// a listener that failed and a phone plugged in but not known.
inline Snapshot warnings() {
  Snapshot snapshot;
  auto ben = phone("00008030-000E4D5A2C3B", "Ben's iPhone", 7701, PhoneStatus::ready);
  snapshot.phones.push_back(ben);
  auto cleo = phone("00008101-0019283A4B5C", "Cleo", 7702, PhoneStatus::hotspotOff);
  cleo.error = "Address already in use (os error 98)";
  snapshot.phones.push_back(cleo);
  snapshot.detected.push_back(detected_link("00008120-00AA11BB22CC"));
  snapshot.warnings.push_back(above("iPhone USB", "Wi-Fi"));
  snapshot.warnings.push_back(held_down("iPhone USB 2", "Cleo"));
  snapshot.tunnelOn = true;
  snapshot.tunnel = TunnelStatus{TunnelStatus::Failed{"relay.example.net: connection refused"}};
  return snapshot;
}

/// Names as long as people give them: one of 45 characters with a line break inside, cut to
/// one line; one of 33 beside "Forget" and the status; remote access on, the relay host long
/// too; a long service name in a warning.
inline Snapshot long_names() {
  Snapshot snapshot;
  auto hannah = phone("00008120-0012345678901234", "Hannah-Louise's iPhone 15 Pro Max\n(work phone)", 7701,
                      PhoneStatus::hotspotOff);
  snapshot.phones.push_back(hannah);
  auto bart = phone("00008110-00ABCDEF012345", "Bartholomew's iPhone 14 Pro Max 2", 7702, PhoneStatus::ready);
  bart.tunnelURL = "https://lanternquill:Xq7vR2mKp9sLd4Tw@k3v9x2.relay.example.net";
  snapshot.phones.push_back(bart);
  snapshot.phones.push_back(phone("00008030-000E4D5A2C3B", "Ben", 7703, PhoneStatus::connecting));
  snapshot.warnings.push_back(above("iPhone USB (Hannah-Louise's iPhone 15 Pro Max)", "Wi-Fi"));
  snapshot.tunnelOn = true;
  snapshot.tunnel = TunnelStatus{TunnelStatus::Online{"relay.example.net"}};
  return snapshot;
}

/// Nothing known yet and two routing warnings: the set-up panel under two banners.
inline Snapshot no_phone_two_warnings() {
  Snapshot snapshot;
  snapshot.warnings.push_back(primary("an iPhone"));
  snapshot.warnings.push_back(above("iPhone USB", "Wi-Fi"));
  return snapshot;
}

/// More phones than fit: the list scrolls.
inline Snapshot many_phones() {
  Snapshot snapshot;
  for (std::uint16_t i = 0; i < 5; ++i) {
    snapshot.phones.push_back(phone("PHONE-" + std::to_string(i), "iPhone " + std::to_string(i + 1),
                                    static_cast<std::uint16_t>(7701 + i), i == 0 ? PhoneStatus::ready
                                                                                 : PhoneStatus::unplugged));
  }
  return snapshot;
}

}  // namespace lanternquill::testing
