// Test support: a relay service on loopback, speaking the relay's HTTPS API over TLS with a
// certificate from a certificate authority made at run time (no key is kept in the tree). It
// creates tunnels, checks their certificate requests and issues their certificates from the
// same authority, answers as scripted, and records every request it receives.
//
// It runs on a thread of its own; every method is thread-safe.
#pragma once

#include "support/test_certificates.hpp"
#include "tunnel/settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternquill::testing {

/// Why a signing request is not the one a tunnel must send for `hostname` (signature, version,
/// key kind, signature algorithm, subject, extensions, attributes), or nothing when it is.
std::optional<std::string> check_certificate_request(const std::string& csr_pem, const std::string& hostname);

/// The three calls of the API.
enum class RelayCall {
  create,  // POST /api/tunnel
  submit,  // POST /api/tunnel/{id}/certificate
  status,  // GET /api/tunnel/{id}/certificate
};

/// One request as the relay received it.
struct RelayRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::chrono::steady_clock::time_point time;
  std::string server_name;  // the name the client sent for TLS (SNI); empty without

  /// The values of every header called `name` (compared without case).
  [[nodiscard]] std::vector<std::string> header(std::string_view name) const;
};

/// A scripted reply, given in place of the relay's own answer to one call.
struct RelayReply {
  unsigned status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  /// Sends nothing at all and holds the connection open.
  bool silent = false;
  /// Sends the head and half the body, then holds the connection open.
  bool stall_in_body = false;
};

/// What the relay knows of one tunnel it created.
struct RelayTunnel {
  std::string id;
  std::string hostname;
  std::string token;
  std::string csr;          // the last accepted signing request
  std::string certificate;  // empty until issued
  int certificate_calls = 0;
};

class TestRelay {
 public:
  struct Options {
    /// The names and addresses of the relay's own certificate.
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    /// The time recorded with each request; tests that inject pauses pass their clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  /// The port on 127.0.0.1.
  [[nodiscard]] std::uint16_t port() const noexcept;
  /// The authority behind the relay's certificate and the tunnels' certificates.
  [[nodiscard]] const std::string& ca_pem() const noexcept;
  /// Settings that reach this relay as `host` and trust only its authority.
  [[nodiscard]] tunnel::RelaySettings settings(const std::string& host = "localhost") const;

  /// Answers the next call of this kind with `reply` instead (replies of one kind in order).
  void push_reply(RelayCall call, RelayReply reply);
  /// The certificate calls of each tunnel answer "pending" this many times, then "ready".
  void set_pending_polls(int count);
  /// "ready" states leave out "certificate".
  void set_ready_without_certificate(bool without);
  /// The chain sent with every certificate (default: the authority's certificate).
  void set_chain(std::string chain);
  /// The "expiry" sent with every certificate as this JSON text, or no "expiry" at all.
  void set_expiry(std::optional<std::string> json);
  /// Forgets every tunnel: their certificate calls get 404 {"message":"unknown tunnel"}.
  void forget_tunnels();
  /// Issues a new certificate to every tunnel that has one.
  void reissue();

  [[nodiscard]] std::vector<RelayRequest> requests() const;
  [[nodiscard]] std::vector<RelayTunnel> tunnels() const;
  /// The checks that refused signing requests, in order.
  [[nodiscard]] std::vector<std::string> refused_requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lanternquill::testing
