#include "tunnel/settings.hpp"

#include "os/os.hpp"
#include "tunnel/detail/openssl.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <cstdlib>
#include <optional>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;

// A CA file larger than this is no trust-anchor list.
constexpr std::size_t max_ca_file = 16 * 1024 * 1024;

bool is_dns_label_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_address(std::string_view host) {
  boost::system::error_code error;
  asio::ip::make_address(std::string(host), error);
  return !error;
}

// "host", "host:port", "[v6]" or "[v6]:port".
Result<RelaySettings> with_relay(RelaySettings settings, std::string_view value) {
  const auto unusable = [&] {
    return Error::text("LANTERNQUILL_RELAY must be host or host:port, not \"" + std::string(value) + "\"");
  };
  std::string_view host = value;
  std::optional<std::string_view> port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) {
      return unusable();
    }
    host = value.substr(1, close - 1);
    const auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return unusable();
      }
      port = rest.substr(1);
    }
    if (host.find(':') == std::string_view::npos || !is_address(host)) {
      return unusable();
    }
  } else {
    const auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!is_dns_name(host) && !is_address(host)) {
      return unusable();
    }
  }
  if (port) {
    const auto number = parse_port(*port);
    if (!number) {
      return unusable();
    }
    settings.port = *number;
  } else {
    settings.port = default_relay_port;
  }
  settings.host = std::string(host);
  return settings;
}

Result<RelaySettings> with_relay_ca(RelaySettings settings, const char* path) {
  auto text = os::read_file(path, {max_ca_file, true});
  if (!text) {
    return Error::text(std::string("cannot read LANTERNQUILL_RELAY_CA ") + path + ": " + text.error().message());
  }
  auto certificates = detail::read_certificates(*text);
  if (!certificates) {
    return Error::text(std::string("LANTERNQUILL_RELAY_CA ") + path + ": " + certificates.error().message());
  }
  if (certificates->empty()) {
    return Error::text(std::string("LANTERNQUILL_RELAY_CA ") + path + " holds no certificate");
  }
  settings.trust_anchors = std::move(*text);
  return settings;
}

bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (const char byte : name) {
    if (byte == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
    } else if (is_dns_label_byte(byte) && ++label <= 63) {
      continue;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::string RelaySettings::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  if (port == default_relay_port) {
    return v6 ? "[" + host + "]" : host;
  }
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool RelaySettings::host_is_address() const { return is_address(host); }

RelaySettings default_relay_settings() {
  RelaySettings settings;
  std::size_t size = 0;
  for (const auto anchor : builtin_trust_anchors()) {
    size += anchor.size();
  }
  settings.trust_anchors.reserve(size);
  for (const auto anchor : builtin_trust_anchors()) {
    settings.trust_anchors += anchor;
  }
  return settings;
}

Result<RelaySettings> relay_settings(const char* relay, const char* relay_ca) {
  Result<RelaySettings> settings = default_relay_settings();
  if (set(relay)) {
    settings = with_relay(std::move(*settings), relay);
  }
  if (settings && set(relay_ca)) {
    settings = with_relay_ca(std::move(*settings), relay_ca);
  }
  return settings;
}

Result<RelaySettings> relay_settings_from_environment() {
  return relay_settings(std::getenv("LANTERNQUILL_RELAY"), std::getenv("LANTERNQUILL_RELAY_CA"));
}

Result<asio::ssl::context> relay_tls_context(const RelaySettings& relay) {
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  if (native == nullptr) {
    return Error::text(detail::take_error_text());
  }
  asio::ssl::context context(native);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return Error::text(detail::take_error_text());
  }
  auto anchors = detail::read_certificates(relay.trust_anchors);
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

}  // namespace lanternquill::tunnel
