// Owning handles of OpenSSL objects and the few readers the tunnel shares: the library's error
// text, PEM certificates and keys from memory, PEM text of an object.
#pragma once

#include "os/error.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::tunnel::detail {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const noexcept { Free(object); }
};

using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;

/// The description of the most recent error in the calling thread's OpenSSL error queue (or
/// `fallback` when it is empty); the queue is emptied.
std::string take_error_text(std::string_view fallback = "unknown error");

/// A read-only memory BIO over `text`, which must outlive it.
Bio memory_bio(std::string_view text);

/// Every certificate of the PEM sections of `text`, in order; sections of other kinds are
/// skipped. A malformed certificate section fails with the library's description.
Result<std::vector<Certificate>> read_certificates(std::string_view text);

/// The first private key of the PEM sections of `text`; a malformed section, or a text without
/// a private key, fails with the library's description.
Result<Key> read_private_key(std::string_view text);

/// The PEM text that `write` (a PEM_write_bio_* call) produces into a memory BIO.
template <class Write>
Result<std::string> pem_text(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    return Error::text(take_error_text());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace lanternquill::tunnel::detail
