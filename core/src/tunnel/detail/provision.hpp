// Obtaining and renewing the tunnel identity through the relay's API: one identity job at a
// time under the registry's identity lock, on the blocking pool.
#pragma once

#include "os/error.hpp"
#include "proxy/proxy.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/detail/api.hpp"
#include "tunnel/detail/identity.hpp"
#include "tunnel/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanternquill::tunnel {

/// The pause between two reads of a pending certificate's status.
inline constexpr std::chrono::milliseconds status_poll_interval = std::chrono::seconds(2);

/// Waits for the identity lock, runs the identity job on the blocking pool and gives its
/// result (a job that could not complete gives the runtime's description of the failure). The
/// lock stays taken until the job has really ended, also when this task is cancelled; the
/// job then stops at its next attempt or pause, leaving what it stored for the next job.
boost::asio::awaitable<Result<Identity>> ensure_identity(std::shared_ptr<Inner> inner);

/// The closure that the blocking pool runs: `Identity::ready` of `dir`.
std::function<Result<Identity>()> identity_job(std::filesystem::path dir, ApiClient client);

/// Creates the tunnel on the relay, or resumes the one whose "pending.json" is stored, and waits
/// until the relay has issued its certificate, reading the status every 2 seconds. Stores the
/// pending state ("token", "private-key.pem", "pending.json", in that order) when it creates a
/// tunnel, and the identity ("certificate.pem", "chain.pem", "tunnel.json") when the certificate
/// is ready. A resumed tunnel whose token the relay no longer knows (401 or 404) is given up and
/// a new one created. Blocking.
Result<Identity> provision(const std::filesystem::path& dir, const ApiClient& client);

/// A renewed acceptor for a running session: the identity (renewed if the relay has a new
/// certificate) made into an acceptor and sent on `acceptors`, the session's one-place queue,
/// waiting while its place is taken; dropped once the session has gone. Every failure ends it
/// silently.
boost::asio::awaitable<void> refresh_identity(std::shared_ptr<Inner> inner, runtime::Sender<proxy::TlsAcceptor> acceptors);

/// A new ECDSA P-256 key (PKCS #8 PEM) and a certificate signing request (PEM, signed with
/// ECDSA-SHA256) whose subject is only the common name `hostname` and whose subject alternative
/// names are the DNS names `hostname` and "*.{hostname}". Fails with the library's description.
struct CertificateRequest {
  std::string key;
  std::string csr;
};
Result<CertificateRequest> make_certificate_request(std::string_view hostname);

/// "/api/tunnel/{id}/certificate".
std::string certificate_path(std::string_view id);

}  // namespace lanternquill::tunnel
