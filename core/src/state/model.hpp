// The engine's state model: the published State, the one kind of message that changes it
// (Event), the records they carry, and the records the derived views produce.
//
// Every type here is a plain value: copied freely, owning all its text, equal exactly when all
// of its fields are equal in declared order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternquill {

/// Why a phone link carries no traffic.
enum class BlockReason : std::uint8_t {
  linkDown,       // the network function has an interface, but no usable IPv4 address yet
  macLocked,      // the network function has no interface: the Mac has been locked since plug-in
  screenCapture,  // the phone is in its screen-capture mode, which has no network function
};

/// One network link of one attached phone, as seen now.
struct Link {
  std::string udid;
  std::optional<std::string> interface;
  std::optional<std::string> ipv4;
  std::optional<std::string> resolver;
  std::optional<BlockReason> blocked;

  bool operator==(const Link&) const = default;
};

/// One network service of the Mac's current network set.
struct NetworkService {
  std::string name;
  std::optional<std::string> interface;
  bool isPhone = false;
  bool enabled = false;
  bool disabledUnlessNeeded = false;

  bool operator==(const NetworkService&) const = default;
};

/// The network-service order, highest priority first, and the interface of the default route.
struct Routing {
  std::vector<NetworkService> order;
  std::optional<std::string> primaryInterface;

  bool operator==(const Routing&) const = default;
};

/// The relay tunnel's status as one value.
struct TunnelStatus {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Provisioning {
    bool operator==(const Provisioning&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Online {
    std::string hostname;
    bool operator==(const Online&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Off, Provisioning, Connecting, Online, Failed> value;

  bool operator==(const TunnelStatus&) const = default;
};

/// One change to the state. The first three kinds are decisions (logged, kept in the history);
/// the other four are observations that replace the previous observation of their kind.
struct Event {
  struct PhoneSeen {
    std::string udid;
    std::string name;
    bool operator==(const PhoneSeen&) const = default;
  };
  struct PhoneForgotten {
    std::string udid;
    bool operator==(const PhoneForgotten&) const = default;
  };
  struct TunnelSet {
    bool on = false;
    bool operator==(const TunnelSet&) const = default;
  };
  struct LinksObserved {
    std::vector<Link> links;
    bool operator==(const LinksObserved&) const = default;
  };
  struct RoutingObserved {
    Routing routing;
    bool operator==(const RoutingObserved&) const = default;
  };
  struct TunnelChanged {
    TunnelStatus status;
    bool operator==(const TunnelChanged&) const = default;
  };
  struct ListenerFailed {
    std::uint16_t port = 0;
    std::optional<std::string> error;  // absent: the bind succeeded
    bool operator==(const ListenerFailed&) const = default;
  };

  std::variant<PhoneSeen, PhoneForgotten, TunnelSet, LinksObserved, RoutingObserved, TunnelChanged,
               ListenerFailed>
      value;

  /// phoneSeen, phoneForgotten and tunnelSet.
  [[nodiscard]] bool is_decision() const noexcept { return value.index() <= 2; }

  bool operator==(const Event&) const = default;
};

/// The per-install secret that keys every derived credential.
using Secret = std::array<std::uint8_t, 32>;

/// The engine's published state.
struct State {
  std::vector<Event> events;  // the decision history, oldest first
  std::vector<Link> links;    // the latest link observation
  std::optional<Routing> routing;
  TunnelStatus tunnel;
  std::map<std::uint16_t, std::string> listener_errors;  // port -> text of its latest failed bind
  Secret secret{};

  bool operator==(const State&) const = default;
};

/// A phone of the decision history with its latest name and its stable proxy port.
struct KnownPhone {
  std::string udid;
  std::string name;
  std::uint16_t port = 0;

  bool operator==(const KnownPhone&) const = default;
};

/// A routing warning.
struct Warning {
  struct PhoneIsPrimary {
    std::string name;
    bool operator==(const PhoneIsPrimary&) const = default;
  };
  struct PhoneAboveNetwork {
    std::string phone_service;
    std::string network;
    bool operator==(const PhoneAboveNetwork&) const = default;
  };
  struct PhoneLinkDisabled {
    std::string phone_service;
    std::string name;
    bool operator==(const PhoneLinkDisabled&) const = default;
  };

  std::variant<PhoneIsPrimary, PhoneAboveNetwork, PhoneLinkDisabled> value;

  bool operator==(const Warning&) const = default;
};

/// The status of one known phone. Converts to and from its enumerator so it can be switched on.
class PhoneStatus {
 public:
  enum Value : std::uint8_t { ready, connecting, macLocked, screenCapture, hotspotOff, unplugged };

  constexpr PhoneStatus(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const noexcept { return value_; }    // NOLINT(google-explicit-constructor)

  /// What the user should do about a phone in this status; `name` is the phone's name.
  [[nodiscard]] std::string advice(std::string_view name) const;

 private:
  Value value_;
};

/// One row of the status view: a known phone with its status, addresses and proxy URLs.
struct PhoneEntry {
  std::string udid;
  std::string name;
  std::uint16_t port = 0;
  PhoneStatus status = PhoneStatus::unplugged;
  std::optional<std::string> interface;
  std::optional<std::string> ipv4;
  std::string httpURL;
  std::string socksURL;
  std::optional<std::string> tunnelURL;  // only while remote access is on and the relay is online
  std::optional<std::string> error;      // the failure of the phone's latest bind, if any

  bool operator==(const PhoneEntry&) const = default;
};

/// The status view of the whole engine, as the application and the control socket show it.
struct Snapshot {
  std::vector<PhoneEntry> phones;
  std::vector<Link> detected;  // links of phones that are not known (not named yet, or forgotten)
  std::vector<Warning> warnings;
  TunnelStatus tunnel;
  bool tunnelOn = false;

  bool operator==(const Snapshot&) const = default;
};

/// An IPv4 address, most significant octet first.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  /// The dotted-decimal form: four numbers 0-255 without leading zeros, at most 15 characters.
  static std::optional<Ipv4Address> parse(std::string_view text);

  bool operator==(const Ipv4Address&) const = default;
};

/// What a proxy connection needs to dial out through one phone, fresh from the latest state.
struct Upstream {
  std::string name;                      // the phone's name, or its udid when it has none
  std::optional<std::string> interface;  // present only while the phone's link is usable
  std::optional<Ipv4Address> resolver;
  std::string advice;

  bool operator==(const Upstream&) const = default;
};

/// Returns the current `Upstream` of one phone, computed afresh from the latest state on every
/// call. Made by the engine for one phone; copies share what it captured. Thread-safe.
using UpstreamProvider = std::function<Upstream()>;

/// A request to the engine, read from the control socket or built by the application.
struct ControlRequest {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Tunnel {
    bool on = false;
    bool operator==(const Tunnel&) const = default;
  };
  struct Forget {
    std::string udid;
    bool operator==(const Forget&) const = default;
  };
  struct FixRouting {
    bool operator==(const FixRouting&) const = default;
  };
  struct Events {
    bool operator==(const Events&) const = default;
  };

  std::variant<Status, Tunnel, Forget, FixRouting, Events> value;

  bool operator==(const ControlRequest&) const = default;
};

/// The reply to one control request; each reply fills one of the fields.
struct ControlResponse {
  std::optional<Snapshot> status;
  std::optional<std::string> message;
  std::optional<std::vector<std::string>> events;
  std::optional<std::string> error;

  bool operator==(const ControlResponse&) const = default;
};

}  // namespace lanternquill
