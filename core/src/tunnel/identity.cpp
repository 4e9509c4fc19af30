/*
 * Checks tunnel ids, hostnames and tokens, reads the tunnel folder's text files, and turns a
 * stored identity into a TLS acceptor. Identity::load reads the JSON record first, then the token,
 * key, certificate and chain files. It gives nothing when any file is unreadable, is not valid
 * UTF-8, or fails its check. Identity::acceptor parses the certificate and chain as one PEM text
 * and builds a TLS 1.2 to 1.3 server context. Its leaf is the first certificate, the rest form the
 * chain, and the key must match the leaf.
 */
#include "tunnel/detail/identity.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/detail/files.hpp"
#include "tunnel/detail/json.hpp"
#include "tunnel/detail/openssl.hpp"
#include "tunnel/settings.hpp"

#include <openssl/ssl.h>

namespace lanternquill::tunnel {

// Rejects an id that is empty, "." or "..", or that holds a space, a control byte, DEL or one of /
// ? # % \. Bytes above 0x7f pass, so "a%2f" fails while a UTF-8 name passes.
bool is_tunnel_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return false;
  }
  for (const char byte : id) {
    const auto value = static_cast<unsigned char>(byte);
    if (value <= 0x20 || value == 0x7f || byte == '/' || byte == '?' || byte == '#' || byte == '%' || byte == '\\') {
      return false;
    }
  }
  return true;
}

bool is_tunnel_hostname(std::string_view hostname) { return is_dns_name(hostname); }

// An empty token passes. Tab is the only control byte allowed, and a space (0x20) passes because
// the test is strictly below 0x20.
bool is_tunnel_token(std::string_view token) {
  for (const char byte : token) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value < 0x20 && byte != '\t') || value == 0x7f) {
      return false;
    }
  }
  return true;
}

namespace detail {

std::optional<std::string> read_text(const std::filesystem::path& dir, std::string_view name) {
  auto bytes = os::read_file(dir / name, {os::no_limit, true});
  // A file that cannot be read and one that is not valid UTF-8 both give nothing, so callers
  // cannot tell them apart.
  if (!bytes || !utf8::valid(*bytes)) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<std::string> token_of(std::string_view text) {
  // White space around the text is trimmed before the check, so a trailing newline in the token
  // file is dropped.
  std::string token(utf8::trim_white_space(text));
  if (!is_tunnel_token(token)) {
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> read_token(const std::filesystem::path& dir) {
  const auto text = read_text(dir, token_file);
  return text ? token_of(*text) : std::nullopt;
}

}  // namespace detail

std::optional<Identity> Identity::load(const std::filesystem::path& dir) {
  auto tunnel_text = tunnel::detail::read_text(dir, tunnel::tunnel_file);
  if (!tunnel_text) {
    return std::nullopt;
  }
  const auto record = tunnel::detail::read_json(*tunnel_text);
  if (!record) {
    return std::nullopt;
  }
  auto id = tunnel::detail::text_at(*record, "id");
  if (!id || !tunnel::is_tunnel_id(*id)) {
    return std::nullopt;
  }
  auto hostname = tunnel::detail::text_at(*record, "hostname");
  if (!hostname || !tunnel::is_tunnel_hostname(*hostname)) {
    return std::nullopt;
  }
  auto token = tunnel::detail::read_token(dir);
  if (!token) {
    return std::nullopt;
  }
  auto key = tunnel::detail::read_text(dir, tunnel::key_file);
  if (!key) {
    return std::nullopt;
  }
  auto certificate = tunnel::detail::read_text(dir, tunnel::certificate_file);
  if (!certificate) {
    return std::nullopt;
  }
  auto chain = tunnel::detail::read_text(dir, tunnel::chain_file);
  if (!chain) {
    return std::nullopt;
  }
  return Identity{std::move(*id),  std::move(*hostname),    std::move(*token),
                  std::move(*key), std::move(*certificate), std::move(*chain)};
}

Result<proxy::TlsAcceptor> Identity::acceptor() const {
  const auto bad_certificate = [](const std::string& why) { return Error::text("bad tunnel certificate: " + why); };
  // The newline puts the chain's first BEGIN line on a line of its own even when the certificate
  // text lacks a final newline.
  const std::string pem = certificate + "\n" + chain;
  auto certificates = tunnel::detail::read_certificates(pem);
  if (!certificates) {
    return bad_certificate(certificates.error().message());
  }
  auto private_key = tunnel::detail::read_private_key(key);
  if (!private_key) {
    return Error::text("bad tunnel key: " + private_key.error().message());
  }

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    return bad_certificate(tunnel::detail::take_error_text());
  }
  proxy::TlsAcceptor acceptor(context);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return bad_certificate(tunnel::detail::take_error_text());
  }
  // The first certificate read becomes the leaf, and each later one is added to the chain. The
  // add1 call takes its own reference, so the vector keeps ownership. An empty PEM leaves the loop
  // unrun.
  bool leaf = true;
  for (const auto& certificate_entry : *certificates) {
    const long used = leaf ? SSL_CTX_use_certificate(context, certificate_entry.get())
                           : SSL_CTX_add1_chain_cert(context, certificate_entry.get());
    if (used != 1) {
      return bad_certificate(tunnel::detail::take_error_text());
    }
    leaf = false;
  }
  // Without a certificate the key check below fails with the library's own description.
  if (SSL_CTX_use_PrivateKey(context, private_key->get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return bad_certificate(tunnel::detail::take_error_text());
  }
  return acceptor;
}

}  // namespace lanternquill::tunnel
