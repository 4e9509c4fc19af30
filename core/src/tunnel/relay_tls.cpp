#include "tunnel/detail/relay_tls.hpp"

#include "tunnel/detail/openssl.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lanternquill::tunnel {

namespace asio = boost::asio;

namespace {

using OwnedContext = std::unique_ptr<SSL_CTX, detail::Freer<SSL_CTX, SSL_CTX_free>>;

Result<OwnedContext> make_context(std::string_view trust_anchors) {
  OwnedContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    return Error::text(detail::take_error_text());
  }
  SSL_CTX* native = context.get();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return Error::text(detail::take_error_text());
  }
  auto anchors = detail::read_certificates(trust_anchors);
  if (!anchors) {
    return anchors.error();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& anchor : *anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      // A certificate listed twice is no fault of the list.
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return Error::text(detail::take_error_text());
      }
      ERR_clear_error();
    }
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The configuration of the trust anchors asked for last, and those anchors.
struct SharedContext {
  std::mutex mutex;
  std::string trust_anchors;
  OwnedContext context;
};

}  // namespace

Result<asio::ssl::context> relay_tls_context(const RelaySettings& relay) {
  // Never destroyed: an identity job on the blocking pool may still ask while the process ends.
  static auto* const shared = new SharedContext;
  std::lock_guard lock(shared->mutex);
  if (!shared->context || shared->trust_anchors != relay.trust_anchors) {
    auto made = make_context(relay.trust_anchors);
    if (!made) {
      return made.error();
    }
    shared->context = std::move(*made);
    shared->trust_anchors = relay.trust_anchors;
  }
  // The context given out holds a reference of its own, so it outlives a replacement here.
  SSL_CTX_up_ref(shared->context.get());
  return asio::ssl::context(shared->context.get());
}

Result<void> expect_relay_peer(SSL* connection, const RelaySettings& relay) {
  X509_VERIFY_PARAM* parameters = SSL_get0_param(connection);
  if (relay.host_is_address()) {
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, relay.host.c_str()) != 1) {
      return Error::text(detail::take_error_text());
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(relay.host.c_str())) != 1 ||
      SSL_set1_host(connection, relay.host.c_str()) != 1) {
    return Error::text(detail::take_error_text());
  }
  return {};
}

std::optional<std::string> verify_failure(const SSL* connection) {
  const long result = SSL_get_verify_result(connection);
  if (result == X509_V_OK) {
    return std::nullopt;
  }
  return std::string(X509_verify_cert_error_string(result));
}

}  // namespace lanternquill::tunnel
