// Test support: a certificate authority made at run time (nothing with a key is kept in the
// tree), the server certificates it issues (for DNS names and addresses, or for the key of a
// signing request), and a TLS server configuration made from one of them, as a tunnel identity
// gives one.
#pragma once

#include "proxy/proxy.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lanternquill::testing {

/// A certificate and its private key, as PEM texts (the key as PKCS #8).
struct PemIdentity {
  std::string certificate;
  std::string key;
};

namespace detail {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct RequestFree {
  void operator()(X509_REQ* request) const noexcept { X509_REQ_free(request); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

inline void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

inline Key p256_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago for `valid_for`, not yet
// signed and without extensions; `issuer` null makes it its own issuer.
inline Certificate unsigned_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                        std::chrono::seconds valid_for) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "allocation");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  serial >>= 1U;  // positive
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(valid_for.count())) != nullptr,
        "validity");
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1 &&
            X509_set_pubkey(certificate.get(), key) == 1,
        "issuer");
  return certificate;
}

inline std::string pem_of(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "writing a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace detail

/// A certificate authority with a P-256 key, made when constructed.
class TestCa {
 public:
  explicit TestCa(const std::string& name = "LanternQuill Test CA")
      : key_(detail::p256_key()),
        certificate_(detail::unsigned_certificate(key_.get(), name, nullptr, std::chrono::hours(24 * 30))) {
    X509* self = certificate_.get();
    detail::add_extension(self, self, NID_basic_constraints, "critical,CA:TRUE");
    detail::add_extension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign");
    detail::add_extension(self, self, NID_subject_key_identifier, "hash");
    detail::check(X509_sign(self, key_.get(), EVP_sha256()) > 0, "signing the CA");
    pem_ = detail::pem_of(self);
  }

  /// The CA's certificate, to be trusted by clients.
  [[nodiscard]] const std::string& certificate_pem() const noexcept { return pem_; }

  /// A server certificate for `dns_names` (the first is also its common name) and
  /// `ip_addresses` with a new P-256 key, valid from an hour ago for `valid_for`.
  [[nodiscard]] PemIdentity issue(const std::vector<std::string>& dns_names,
                                  std::chrono::seconds valid_for = std::chrono::hours(24),
                                  const std::vector<std::string>& ip_addresses = {}) const {
    detail::Key key = detail::p256_key();
    detail::Certificate leaf = signed_leaf(key.get(), dns_names, ip_addresses, valid_for);
    return {detail::pem_of(leaf.get()), detail::pem_of(key.get())};
  }

  /// A server certificate for the key of the signing request `csr_pem` (nothing else of the
  /// request is looked at), named as `issue` names it, valid for a day. A new serial each time.
  [[nodiscard]] std::string issue_for_request(const std::string& csr_pem,
                                              const std::vector<std::string>& dns_names) const {
    detail::Bio bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
    detail::check(bio != nullptr, "allocation");
    std::unique_ptr<X509_REQ, detail::RequestFree> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    detail::check(request != nullptr, "reading a signing request");
    detail::Certificate leaf =
        signed_leaf(X509_REQ_get0_pubkey(request.get()), dns_names, {}, std::chrono::hours(24));
    return detail::pem_of(leaf.get());
  }

 private:
  detail::Certificate signed_leaf(EVP_PKEY* key, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses, std::chrono::seconds valid_for) const {
    detail::check(!dns_names.empty() || !ip_addresses.empty(), "no name");
    const std::string& common_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front();
    detail::Certificate leaf = detail::unsigned_certificate(key, common_name, certificate_.get(), valid_for);
    std::string names;
    for (const auto& name : dns_names) {
      names += (names.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& address : ip_addresses) {
      names += (names.empty() ? "IP:" : ",IP:") + address;
    }
    detail::add_extension(leaf.get(), certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    detail::add_extension(leaf.get(), certificate_.get(), NID_key_usage, "critical,digitalSignature");
    detail::add_extension(leaf.get(), certificate_.get(), NID_ext_key_usage, "serverAuth");
    detail::add_extension(leaf.get(), certificate_.get(), NID_subject_alt_name, names);
    detail::add_extension(leaf.get(), certificate_.get(), NID_authority_key_identifier, "keyid");
    detail::check(X509_sign(leaf.get(), key_.get(), EVP_sha256()) > 0, "signing a certificate");
    return leaf;
  }

  detail::Key key_;
  detail::Certificate certificate_;
  std::string pem_;
};

/// A TLS server configuration (TLS 1.2 and 1.3, no client authentication) with the certificates
/// of `chain_pem` in order, leaf first, and the key of `key_pem`.
inline proxy::TlsAcceptor test_acceptor(const std::string& chain_pem, const std::string& key_pem) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  detail::check(context != nullptr, "TLS context");
  proxy::TlsAcceptor acceptor(context);
  detail::check(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1,
                "protocol versions");
  detail::Bio chain(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  detail::check(chain != nullptr, "allocation");
  bool first = true;
  while (X509* certificate = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    detail::Certificate owned(certificate);
    if (first) {
      detail::check(SSL_CTX_use_certificate(context, certificate) == 1, "leaf certificate");
    } else {
      detail::check(SSL_CTX_add1_chain_cert(context, certificate) == 1, "chain certificate");
    }
    first = false;
  }
  detail::check(!first, "no certificate");
  detail::Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  detail::Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  detail::check(key != nullptr && SSL_CTX_use_PrivateKey(context, key.get()) == 1 &&
                    SSL_CTX_check_private_key(context) == 1,
                "private key");
  ERR_clear_error();  // the end of the PEM text is queued as an error
  return acceptor;
}

/// A test acceptor for `identity` alone.
inline proxy::TlsAcceptor test_acceptor(const PemIdentity& identity) {
  return test_acceptor(identity.certificate, identity.key);
}

}  // namespace lanternquill::testing
