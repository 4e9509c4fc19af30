// The TLS client side of every connection to the relay (its HTTPS API and its WebSocket): whom
// the relay's certificate must come from and what it must name.
#pragma once

#include "os/error.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace lanternquill::tunnel {

/// A TLS client configuration for the relay: TLS 1.2 or 1.3, the peer's certificate verified
/// against the settings' trust anchors (and only those). The contexts of the same trust anchors
/// are one OpenSSL context, made once: they make connections on any thread at once, and nobody
/// changes them. Thread-safe.
Result<boost::asio::ssl::context> relay_tls_context(const RelaySettings& relay);

/// Prepares one TLS connection to the relay: the host name sent as SNI (not for an address),
/// and the name or address that the peer's certificate must be valid for.
Result<void> expect_relay_peer(SSL* connection, const RelaySettings& relay);

/// Why the relay's certificate was refused on `connection`, in OpenSSL's words ("certificate
/// has expired", "hostname mismatch", ...); nothing when it was accepted or not checked yet.
std::optional<std::string> verify_failure(const SSL* connection);

}  // namespace lanternquill::tunnel
