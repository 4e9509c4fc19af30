// The tunnel identity: the relay's id for this installation's tunnel, the host name it assigned,
// the bearer token, the private key, the certificate and its issuer chain. One identity per data
// folder, kept in its folder "tunnel":
//
//   "tunnel.json"      {"id":…,"hostname":…,"certificateExpiry":…}, written last when complete
//   "token"            the bearer token as the relay sent it
//   "private-key.pem"  the key (PKCS #8, ECDSA P-256)
//   "certificate.pem"  the certificate as the relay delivered it
//   "chain.pem"        the issuer chain as the relay delivered it
//   "pending.json"     {"id":…,"hostname":…,"csr":…} while a created tunnel awaits its certificate
//
// Every file is written whole through "{name}.tmp" with mode 0600 and renamed over its name.
#pragma once

#include "os/error.hpp"
#include "os/os.hpp"
#include "proxy/proxy.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::tunnel {

struct ApiClient;

/// The folder's file names.
inline constexpr std::string_view tunnel_file = "tunnel.json";
inline constexpr std::string_view token_file = "token";
inline constexpr std::string_view key_file = "private-key.pem";
inline constexpr std::string_view certificate_file = "certificate.pem";
inline constexpr std::string_view chain_file = "chain.pem";
inline constexpr std::string_view pending_file = "pending.json";

/// The name of the tunnel folder inside the data folder.
inline constexpr std::string_view folder_name = "tunnel";

/// True for a tunnel id that can stand in a path of the relay's API as it is: not empty, not
/// "." or "..", and without bytes up to 0x20, 0x7f, "/", "?", "#", "%" or "\".
bool is_tunnel_id(std::string_view id);

/// True for a host name as the relay assigns it (a DNS name).
bool is_tunnel_hostname(std::string_view hostname);

/// True for a token that can be sent in an HTTP header: no control characters.
bool is_tunnel_token(std::string_view token);

/// The tunnel folder's files are written as the system kit writes private files (0600 from the
/// first byte, synced, renamed over the final name).
using os::write_private_file;

/// The tunnel identity, immutable once built. Thread-safe to share.
struct Identity {
  std::string id;
  std::string hostname;
  std::string token;
  std::string key;          // PEM
  std::string certificate;  // PEM, as the relay delivered it
  std::string chain;        // PEM, as the relay delivered it; may be empty or hold several

  /// The complete identity of the tunnel folder `dir`, or nothing when any part of it cannot be
  /// read: a file missing, unreadable or not UTF-8, "tunnel.json" not a JSON object with texts
  /// under "id" and "hostname" (other keys are ignored), an id, host name or token that fails
  /// its check. The token loses the white space at both ends. Never changes any file. Blocking
  /// (small reads); may run on many threads at once.
  static std::optional<Identity> load(const std::filesystem::path& dir);

  /// The identity of `dir`, obtained or renewed: with none on disk, `tunnel::provision`;
  /// otherwise the stored one, with the certificate and chain replaced when the relay has
  /// issued a different certificate. A relay that cannot be reached changes nothing. Blocking:
  /// runs inside the identity job.
  static Result<Identity> ready(const std::filesystem::path& dir, const tunnel::ApiClient& client);

  /// The TLS server configuration for this identity: the certificate, then the chain, as the
  /// certificate list, with the key; TLS 1.2 and 1.3; no client authentication, no ALPN.
  /// Fails with "bad tunnel certificate: {}" or "bad tunnel key: {}", filled with the TLS
  /// library's description.
  [[nodiscard]] Result<proxy::TlsAcceptor> acceptor() const;

  bool operator==(const Identity&) const = default;
};

}  // namespace lanternquill::tunnel
