/*
 * Decides from a client's first bytes whether they begin a TLS ClientHello and, once it is whole,
 * which host name its server_name extension carries. It also has OpenSSL build a real ClientHello
 * for tests. scan_client_hello walks the records, joining their fragments into one handshake
 * message and refusing a bad header as soon as its byte is present. When the message's 24-bit
 * length is covered, read_body checks the fixed fields and extension list with a Cursor, and
 * read_server_name checks the server_name data. A default ClientHelloScan means need_more.
 */
#include "tunnel/client_hello.hpp"

#include <openssl/bio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace lanternquill::testing {
namespace {

constexpr std::uint8_t handshake_record = 22;  // RFC 8446 section 5.1, ContentType.handshake
constexpr std::uint8_t client_hello = 1;       // HandshakeType.client_hello
constexpr std::size_t record_header = 5;
constexpr std::size_t max_fragment = 16384;  // 2^14
constexpr std::size_t handshake_header = 4;
constexpr std::uint16_t server_name_extension = 0;
constexpr std::uint8_t host_name_type = 0;

ClientHelloScan refuse(std::string reason) {
  return ClientHelloScan{ClientHelloScan::Kind::refused, {}, std::move(reason)};
}

// Reads big-endian fields and length-prefixed vectors off the front of a byte string.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

  // Big-endian, for widths up to 4: the bytes 0x01 0x02 with width 2 give 258; with too few bytes
  // nothing is consumed.
  std::optional<std::uint32_t> number(std::size_t width) {
    if (bytes_.size() < width) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<std::uint8_t>(bytes_[i]);
    }
    bytes_.remove_prefix(width);
    return value;
  }

  std::optional<std::string_view> take(std::size_t count) {
    if (bytes_.size() < count) {
      return std::nullopt;
    }
    const auto taken = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return taken;
  }

  // A vector with a length prefix of `width` bytes.
  std::optional<std::string_view> vector(std::size_t width) {
    // On failure the length prefix may already be consumed; callers only refuse after a failure,
    // so the cursor's state then no longer matters.
    const auto length = number(width);
    return length ? take(*length) : std::nullopt;
  }

 private:
  std::string_view bytes_;
};

bool printable_host(std::string_view name) {
  // Only bytes 0x21 to 0x7E pass: a blank, NUL or control byte fails, and so does any byte of 0x80
  // or more, whether char is signed (negative) or not (above 0x7E).
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The host name of a server_name extension's data (RFC 6066 section 3).
ClientHelloScan read_server_name(std::string_view data) {
  Cursor extension(data);
  const auto list = extension.vector(2);
  if (!list || !extension.empty() || list->empty()) {
    return refuse("malformed server_name extension");
  }
  Cursor names(*list);
  std::optional<std::string_view> host;
  while (!names.empty()) {
    const auto type = names.number(1);
    const auto name = names.vector(2);
    if (!type || !name || name->empty()) {
      return refuse("malformed server_name extension");
    }
    if (*type != host_name_type) {
      // Entries of other name types are skipped, so a host name after one of them is still found.
      continue;
    }
    if (host) {
      return refuse("two host names");
    }
    host = *name;
  }
  if (!host) {
    return ClientHelloScan{ClientHelloScan::Kind::server_name, {}, {}};
  }
  if (!printable_host(*host)) {
    return refuse("host name not printable ASCII");
  }
  return ClientHelloScan{ClientHelloScan::Kind::server_name, std::string(*host), {}};
}

// A whole ClientHello body (RFC 8446 section 4.1.2; the earlier versions' layout is the same).
ClientHelloScan read_body(std::string_view body) {
  Cursor hello(body);
  // All five fixed fields are read before any check; a failed read leaves its optional empty, and
  // the combined test refuses whatever later reads did.
  const auto version = hello.number(2);
  const auto random = hello.take(32);
  const auto session_id = hello.vector(1);
  const auto cipher_suites = hello.vector(2);
  const auto compression = hello.vector(1);
  // The version's high byte must be 3, so 0x0303 passes and 0x0200 does not; a session id over 32
  // bytes, odd-length suites or an empty list are refused.
  if (!version || (*version >> 8) != 3 || !random || !session_id || session_id->size() > 32 || !cipher_suites ||
      cipher_suites->empty() || cipher_suites->size() % 2 != 0 || !compression || compression->empty()) {
    return refuse("malformed ClientHello");
  }
  if (hello.empty()) {
    return ClientHelloScan{ClientHelloScan::Kind::server_name, {}, {}};  // no extensions at all
  }
  const auto extensions = hello.vector(2);
  if (!extensions || !hello.empty()) {
    return refuse("malformed ClientHello");
  }
  Cursor list(*extensions);
  std::vector<std::uint32_t> seen;
  std::optional<std::string_view> server_name;
  while (!list.empty()) {
    const auto type = list.number(2);
    const auto data = list.vector(2);
    if (!type || !data) {
      return refuse("malformed ClientHello");
    }
    // Any type seen twice is refused before its data is inspected; the server_name data is parsed
    // only after the whole list passed, so list errors come first.
    if (std::find(seen.begin(), seen.end(), *type) != seen.end()) {
      return refuse("an extension twice");
    }
    seen.push_back(*type);
    if (*type == server_name_extension) {
      server_name = *data;
    }
  }
  if (!server_name) {
    return ClientHelloScan{ClientHelloScan::Kind::server_name, {}, {}};
  }
  return read_server_name(*server_name);
}

}  // namespace

ClientHelloScan scan_client_hello(std::string_view bytes) {
  // The handshake message as far as its records have arrived; each header is checked as soon
  // as its bytes are there, so that what is no TLS is refused at its first byte.
  std::string message;
  while (!bytes.empty()) {
    if (static_cast<std::uint8_t>(bytes[0]) != handshake_record) {
      return refuse("not a TLS handshake record");
    }
    // Only the major version byte is checked, once the second byte exists; one byte of the right
    // type still needs more.
    if (bytes.size() >= 2 && bytes[1] != 3) {
      return refuse("not a TLS record version");
    }
    if (bytes.size() < record_header) {
      return {};
    }
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[3])) << 8) | static_cast<std::uint8_t>(bytes[4]);
    // Empty handshake records are not allowed (RFC 8446 section 5.1); refusing them also bounds
    // the bytes read for one ClientHello.
    if (length == 0) {
      return refuse("an empty handshake record");
    }
    if (length > max_fragment) {
      return refuse("a record longer than 16384 bytes");
    }
    bytes.remove_prefix(record_header);
    // substr caps the fragment at what has arrived, so a partly received record adds its present
    // bytes and the loop then ends with bytes empty.
    const auto fragment = bytes.substr(0, length);
    message.append(fragment);
    bytes.remove_prefix(fragment.size());
    if (message.empty()) {
      return {};
    }
    if (static_cast<std::uint8_t>(message[0]) != client_hello) {
      return refuse("not a ClientHello");
    }
    if (message.size() >= handshake_header) {
      const std::size_t body = (static_cast<std::size_t>(static_cast<std::uint8_t>(message[1])) << 16) |
                               (static_cast<std::size_t>(static_cast<std::uint8_t>(message[2])) << 8) |
                               static_cast<std::uint8_t>(message[3]);
      // The declared body length is refused before the body arrives: a header announcing 16385
      // bytes fails after 9 bytes of input.
      if (body > max_client_hello) {
        return refuse("a ClientHello longer than 16384 bytes");
      }
      if (message.size() >= handshake_header + body) {
        // Returns as soon as the message is complete; bytes of later records, even of other types,
        // are never looked at, so trailing data changes nothing.
        return read_body(std::string_view(message).substr(handshake_header, body));
      }
    }
  }
  return {};
}

std::string openssl_client_hello(const std::optional<std::string>& name, int max_version) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), max_version);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  // The input BIO stays empty, so the handshake stalls after the client's first flight, and the
  // output BIO holds what it wrote.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by the SSL from here
  if (name) {
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name->c_str()));
  }
  // With nothing to read the client must stop at -1 with SSL_ERROR_WANT_READ; any other outcome
  // means the output need not be just the ClientHello.
  if (SSL_connect(ssl.get()) != -1 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) {
    throw std::runtime_error("the client did not wait for the server");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace lanternquill::testing
