// The TLS server configuration relayed connections are served with.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace lanternquill::proxy {

/// A TLS server configuration (certificate chain, key, protocol versions), immutable once made.
/// Copies are cheap and share one configuration. Thread-safe to copy and to use from many
/// connections at once; empty when default-constructed.
class TlsAcceptor {
 public:
  TlsAcceptor() = default;
  /// Takes over one reference to `context`, which is not changed afterwards.
  explicit TlsAcceptor(SSL_CTX* context) noexcept : context_(context, SSL_CTX_free) {}

  [[nodiscard]] SSL_CTX* native() const noexcept { return context_.get(); }
  explicit operator bool() const noexcept { return context_ != nullptr; }

 private:
  std::shared_ptr<SSL_CTX> context_;
};

}  // namespace lanternquill::proxy
