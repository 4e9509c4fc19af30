#include "tunnel/detail/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace lanternquill::tunnel::detail {
namespace {

// True when the queue's latest error is the PEM reader finding no further section: the normal
// end of a text, not a fault.
bool at_end_of_pem() {
  const unsigned long error = ERR_peek_last_error();
  return error != 0 && ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

bool is_key_section(std::string_view name) { return name.ends_with("PRIVATE KEY"); }

struct PemSection {
  std::string name;
  std::string data;  // the decoded bytes
};

// The next PEM section of `bio`: nothing at the end of the text, an error for a malformed one.
Result<std::optional<PemSection>> next_section(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &size) != 1) {
    if (at_end_of_pem()) {
      ERR_clear_error();
      return std::optional<PemSection>();
    }
    return Error::text(take_error_text());
  }
  PemSection section{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemSection>(std::move(section));
}

}  // namespace

std::string take_error_text(std::string_view fallback) {
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (error == 0) {
    return std::string(fallback);
  }
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

Bio memory_bio(std::string_view text) {
  // A text beyond INT_MAX bytes is read as far as a memory BIO reaches; no PEM text is that long.
  const auto size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  return Bio(BIO_new_mem_buf(text.data(), size));
}

Result<std::vector<Certificate>> read_certificates(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) {
    return Error::text(take_error_text());
  }
  std::vector<Certificate> certificates;
  ERR_clear_error();
  // The reader skips sections of other kinds and stops with "no start line" at the end.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  if (!at_end_of_pem()) {
    return Error::text(take_error_text());
  }
  ERR_clear_error();
  return certificates;
}

Result<Key> read_private_key(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) {
    return Error::text(take_error_text());
  }
  for (;;) {
    auto section = next_section(bio.get());
    if (!section) {
      return section.error();
    }
    if (!*section) {
      return Error::text("no private key in the PEM text");
    }
    if (!is_key_section((*section)->name)) {
      continue;
    }
    const auto& der = (*section)->data;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // PKCS #8 and the traditional forms alike; an encrypted key cannot be read.
    Key key(d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(der.size())));
    if (!key) {
      return Error::text(take_error_text("unreadable private key"));
    }
    ERR_clear_error();
    return key;
  }
}

}  // namespace lanternquill::tunnel::detail
