// The client of the relay's HTTPS API: one blocking call with the fixed headers, a time limit per
// attempt and the retries worth making, giving the reply's JSON or one error text
// "{relay host} {method} {path}: {detail}".
//
//   create the tunnel           POST /api/tunnel                   {}             no token
//   submit the signing request  POST /api/tunnel/{id}/certificate  {"csr": PEM}   the token
//   read the certificate status GET  /api/tunnel/{id}/certificate                 the token
#pragma once

#include "os/error.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lanternquill::tunnel {

/// What the calls of one identity job are made with.
struct ApiClient {
  RelaySettings relay;
  /// The pauses between attempts and between status reads.
  Pause pause = sleep_unless_stopped;
  /// Requested once nobody waits for the job: no further attempt or pause is made, and an
  /// attempt in progress is broken off.
  std::stop_token stop = {};
  /// One attempt, from the name lookup to the end of the reply's body.
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(30);
};

/// The longest reply body read; a longer one counts as empty.
inline constexpr std::size_t max_reply_body = 10 * 1024 * 1024;

/// The text of the error of a call that was broken off because its job was abandoned.
inline constexpr std::string_view abandoned_text = "the identity job was abandoned";

/// One call of the relay's API at "https://{relay host}{path}". Success (200 to 299) gives the
/// body's JSON: {} for an empty body, null for one that is not JSON. Failures without a
/// response, 429 and server errors are retried (for "/api/tunnel" only 0, 429, 503, 521, 522,
/// 523 and 525), at most 6 attempts, after pauses of 0.25, 0.5, 1, 2 and 4 seconds. The error's
/// detail is the relay's "message" when the last body had one, else "HTTP {status}", followed by
/// " ({why})" when the relay's certificate was refused. Blocking.
Result<nlohmann::ordered_json> api_request(const ApiClient& client, std::string_view method, std::string_view path,
                                           const std::optional<std::string>& token,
                                           const std::optional<nlohmann::ordered_json>& body);

/// `api_request` that also gives the last attempt's HTTP status in `status` (0 when it got no
/// response).
Result<nlohmann::ordered_json> api_request(const ApiClient& client, std::string_view method, std::string_view path,
                                           const std::optional<std::string>& token,
                                           const std::optional<nlohmann::ordered_json>& body, unsigned& status);

}  // namespace lanternquill::tunnel
