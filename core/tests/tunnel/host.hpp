// Test support for the tunnel: the engine as the registry sees it, keeping what is posted, and
// a supervisor that only holds its place.
#pragma once

#include "runtime/runtime.hpp"
#include "tunnel/registry.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lanternquill::testing {

/// The engine as the registry sees it: the posted statuses are kept; the secret is fixed; every
/// phone's provider gives an upstream without a link, unless an interface is set.
class RecordingHost final : public tunnel::TunnelHost {
 public:
  explicit RecordingHost(boost::asio::any_io_executor executor, Secret secret = {})
      : executor_(std::move(executor)), secret_(secret) {}

  void send(Event event) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::get<Event::TunnelChanged>(event.value).status);
  }
  Secret secret() override { return secret_; }
  UpstreamProvider upstream_provider(const std::string& udid) override {
    std::lock_guard lock(mutex_);
    return [udid, interface = interface_] { return Upstream{udid, interface, std::nullopt, "no link in this test"}; };
  }
  /// The providers made from now on give this interface as the phone's link.
  void set_interface(std::string name) {
    std::lock_guard lock(mutex_);
    interface_ = std::move(name);
  }
  boost::asio::any_io_executor executor() override { return executor_; }

  std::vector<TunnelStatus> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  boost::asio::any_io_executor executor_;
  Secret secret_;
  std::mutex mutex_;
  std::vector<TunnelStatus> posted_;
  std::optional<std::string> interface_;
};

/// The statuses, short.
inline TunnelStatus off() { return {TunnelStatus::Off{}}; }
inline TunnelStatus provisioning() { return {TunnelStatus::Provisioning{}}; }
inline TunnelStatus connecting() { return {TunnelStatus::Connecting{}}; }
inline TunnelStatus online(std::string host) { return {TunnelStatus::Online{std::move(host)}}; }
inline TunnelStatus failed(std::string why) { return {TunnelStatus::Failed{std::move(why)}}; }

inline boost::asio::awaitable<void> hold_place() {
  for (;;) {
    co_await runtime::sleep_for(std::chrono::hours(1));
  }
}

/// A supervisor that holds its route's place and does nothing else.
inline tunnel::Supervisor holding_supervisor() {
  return [](tunnel::Tunnel, tunnel::Route, std::string) { return hold_place(); };
}

}  // namespace lanternquill::testing
