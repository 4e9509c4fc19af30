#include "tunnel/detail/provision.hpp"

#include "os/os.hpp"
#include "runtime/runtime.hpp"
#include "state/json.hpp"
#include "tunnel/detail/files.hpp"
#include "tunnel/detail/json.hpp"
#include "tunnel/detail/openssl.hpp"
#include "tunnel/detail/registry.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <climits>
#include <stop_token>
#include <system_error>
#include <variant>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using detail::ordered_json;

// A created tunnel that waits for its certificate, with the file texts it was read from.
struct Pending {
  std::string id;
  std::string hostname;
  std::string csr;
  std::string token;
  std::string key;
  bool resumed = false;
  // As read from disk, to tell whether the files are still these before discarding them.
  std::string pending_text;
  std::string token_text;
};

// The relay no longer knows a resumed tunnel's token.
struct Forgotten {};

using Awaited = std::variant<Identity, Error, Forgotten>;

std::optional<Pending> read_pending(const std::filesystem::path& dir) {
  auto pending_text = detail::read_text(dir, pending_file);
  auto token_text = detail::read_text(dir, token_file);
  auto token = token_text ? detail::token_of(*token_text) : std::nullopt;
  auto key = detail::read_text(dir, key_file);
  if (!pending_text || !token_text || !token || !key) {
    return std::nullopt;
  }
  const auto record = detail::read_json(*pending_text);
  if (!record) {
    return std::nullopt;
  }
  auto id = detail::text_at(*record, "id");
  auto hostname = detail::text_at(*record, "hostname");
  auto csr = detail::text_at(*record, "csr");
  if (!id || !is_tunnel_id(*id) || !hostname || !is_tunnel_hostname(*hostname) || !csr) {
    return std::nullopt;
  }
  return Pending{std::move(*id),  std::move(*hostname),     std::move(*csr),       std::move(*token),
                 std::move(*key), true, std::move(*pending_text), std::move(*token_text)};
}

// The tunnel folder with any missing parents; the folder itself private to the user.
Result<void> make_folder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir.parent_path(), error);
  if (error) {
    return Error::from(error);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::os();
  }
  ::chmod(dir.c_str(), 0700);  // best effort for a folder that already existed
  return {};
}

// Steps of a new tunnel: create it on the relay, make the key and the request, store them.
Result<Pending> create_tunnel(const std::filesystem::path& dir, const ApiClient& client) {
  auto reply = api_request(client, "POST", "/api/tunnel", std::nullopt, ordered_json::object());
  if (!reply) {
    return reply.error();
  }
  std::optional<std::string> id;
  std::optional<std::string> hostname;
  if (reply->is_object() && reply->contains("tunnel")) {
    const auto& tunnel = (*reply)["tunnel"];
    id = detail::text_at(tunnel, "id");
    hostname = detail::text_at(tunnel, "hostname");
  }
  auto token = detail::text_at(*reply, "token");
  if (!id || !is_tunnel_id(*id) || !hostname || !is_tunnel_hostname(*hostname) || !token ||
      !is_tunnel_token(*token)) {
    return Error::text("unexpected answer from " + client.relay.authority());
  }

  auto request = make_certificate_request(*hostname);
  if (!request) {
    return Error::text("cannot make the certificate request: " + request.error().message());
  }

  ordered_json pending = ordered_json::object();
  pending["id"] = *id;
  pending["hostname"] = *hostname;
  pending["csr"] = request->csr;
  const std::string pending_text = state::compact_json(pending);
  if (auto made = make_folder(dir); !made) {
    return made.error();
  }
  for (const auto& [name, bytes] : {std::pair{token_file, std::string_view(*token)},
                                    std::pair{key_file, std::string_view(request->key)},
                                    std::pair{pending_file, std::string_view(pending_text)}}) {
    if (auto written = write_private_file(dir, name, bytes); !written) {
      return written.error();
    }
  }
  return Pending{std::move(*id), std::move(*hostname), std::move(request->csr), *token, std::move(request->key),
                 false,          pending_text,         std::move(*token)};
}

// The certificate as the relay reports it, the stored identity once it is ready.
Awaited await_certificate(const std::filesystem::path& dir, const ApiClient& client, const Pending& pending) {
  const std::string path = certificate_path(pending.id);
  const auto call_failed = [&](Error error, unsigned status) -> Awaited {
    if (pending.resumed && (status == 401 || status == 404)) {
      return Forgotten{};
    }
    return error;
  };

  ordered_json submit = ordered_json::object();
  submit["csr"] = pending.csr;
  unsigned status = 0;
  auto reply = api_request(client, "POST", path, pending.token, submit, status);
  if (!reply) {
    // The relay may refuse a request it already has: its status tells how things stand.
    reply = api_request(client, "GET", path, pending.token, std::nullopt, status);
    if (!reply) {
      return call_failed(reply.error(), status);
    }
  }
  for (;;) {
    const ordered_json none;
    const auto& state = reply->is_object() && reply->contains("state") ? (*reply)["state"] : none;
    const auto type = detail::text_at(state, "type");
    if (type == "failed") {
      return Error::text(client.relay.authority() + " could not issue the certificate: " +
                         detail::text_at(state, "reason").value_or(""));
    }
    if (type == "ready") {
      const std::string certificate = detail::text_at(state, "certificate").value_or("");
      const std::string chain = detail::text_at(state, "chain").value_or("");
      ordered_json record = ordered_json::object();
      record["id"] = pending.id;
      record["hostname"] = pending.hostname;
      record["certificateExpiry"] = state.contains("expiry") ? state["expiry"] : ordered_json();
      const std::string record_text = state::compact_json(record);
      for (const auto& [name, bytes] : {std::pair{certificate_file, std::string_view(certificate)},
                                        std::pair{chain_file, std::string_view(chain)},
                                        std::pair{tunnel_file, std::string_view(record_text)}}) {
        if (auto written = write_private_file(dir, name, bytes); !written) {
          return written.error();
        }
      }
      std::error_code ignored;
      std::filesystem::remove(dir / pending_file, ignored);
      return Identity{pending.id, pending.hostname, pending.token, pending.key, certificate, chain};
    }
    if (client.stop.stop_requested()) {
      return Error::text(std::string(abandoned_text));
    }
    client.pause(status_poll_interval, client.stop);
    reply = api_request(client, "GET", path, pending.token, std::nullopt, status);
    if (!reply) {
      return call_failed(reply.error(), status);
    }
  }
}

// Removes the pending files of a forgotten tunnel while they are still the ones read: true when
// removed, false when another job stored newer ones meanwhile.
Result<bool> discard(const std::filesystem::path& dir, const Pending& pending) {
  if (detail::read_text(dir, pending_file) != pending.pending_text ||
      detail::read_text(dir, token_file) != pending.token_text || detail::read_text(dir, key_file) != pending.key) {
    return false;
  }
  for (const auto name : {pending_file, token_file, key_file}) {
    std::error_code error;
    std::filesystem::remove(dir / name, error);
    if (error) {
      return Error::from(error);
    }
  }
  return true;
}

// Renewal: the stored identity, with the relay's certificate and chain when it has issued a
// different certificate. The chain goes first, so that an interruption between the two writes
// leaves the old certificate (and so a renewal at the next check) instead of a new certificate
// beside an old chain.
Result<Identity> renew(const std::filesystem::path& dir, Identity identity, const ApiClient& client) {
  auto reply = api_request(client, "GET", certificate_path(identity.id), identity.token, std::nullopt);
  if (!reply || !reply->is_object() || !reply->contains("state")) {
    return identity;
  }
  const auto& state = (*reply)["state"];
  const auto certificate = detail::text_at(state, "certificate");
  const auto chain = detail::text_at(state, "chain");
  if (detail::text_at(state, "type") != "ready" || !certificate || !chain || *certificate == identity.certificate) {
    return identity;
  }
  for (const auto& [name, bytes] : {std::pair{chain_file, std::string_view(*chain)},
                                    std::pair{certificate_file, std::string_view(*certificate)}}) {
    if (auto written = write_private_file(dir, name, bytes); !written) {
      return written.error();
    }
  }
  identity.certificate = std::move(*certificate);
  identity.chain = std::move(*chain);
  return identity;
}

}  // namespace

std::string certificate_path(std::string_view id) { return "/api/tunnel/" + std::string(id) + "/certificate"; }

Result<CertificateRequest> make_certificate_request(std::string_view hostname) {
  const auto failed = [] { return Error::text(detail::take_error_text()); };
  detail::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  detail::Request request(X509_REQ_new());
  if (!key || !request || hostname.size() > INT_MAX - 2) {
    return failed();
  }
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) {
    return failed();
  }
  // The names are structured values of exactly these bytes; no text is parsed into them.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(hostname.data()),
                                 static_cast<int>(hostname.size()), -1, 0) != 1) {
    return failed();
  }
  using Names = std::unique_ptr<GENERAL_NAMES, detail::Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) {
    return failed();
  }
  const std::string wildcard = "*." + std::string(hostname);
  for (const std::string_view name : {hostname, std::string_view(wildcard)}) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return failed();
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ASN1_IA5STRING_free(text);
      return failed();
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return failed();
    }
  }
  using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION) * stack) {
                                       sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
                                     })>;
  Extensions extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* alternative_names = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || alternative_names == nullptr) {
    X509_EXTENSION_free(alternative_names);
    return failed();
  }
  if (sk_X509_EXTENSION_push(extensions.get(), alternative_names) <= 0) {
    X509_EXTENSION_free(alternative_names);
    return failed();
  }
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1 || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    return failed();
  }
  auto csr = detail::pem_text([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()); });
  if (!csr) {
    return csr.error();
  }
  // PKCS #8, unencrypted.
  auto key_text = detail::pem_text(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_text) {
    return key_text.error();
  }
  return CertificateRequest{std::move(*key_text), std::move(*csr)};
}

Result<Identity> provision(const std::filesystem::path& dir, const ApiClient& client) {
  for (;;) {
    auto pending = read_pending(dir);
    if (!pending) {
      auto created = create_tunnel(dir, client);
      if (!created) {
        return created.error();
      }
      pending = std::move(*created);
    }
    auto awaited = await_certificate(dir, client, *pending);
    if (auto* identity = std::get_if<Identity>(&awaited)) {
      return std::move(*identity);
    }
    if (auto* error = std::get_if<Error>(&awaited)) {
      return std::move(*error);
    }
    // Forgotten: a new tunnel in place of this one (or the newer pending state another job stored).
    if (auto discarded = discard(dir, *pending); !discarded) {
      return discarded.error();
    }
  }
}

std::function<Result<Identity>()> identity_job(std::filesystem::path dir, ApiClient client) {
  return [dir = std::move(dir), client = std::move(client)] { return Identity::ready(dir, client); };
}

asio::awaitable<Result<Identity>> ensure_identity(std::shared_ptr<Inner> inner) {
  auto permit = co_await inner->identity_lock.lock();
  // Once this task is gone (cancelled or done), the job stops at its next attempt or pause.
  struct StopOnExit {
    std::stop_source source;
    ~StopOnExit() { source.request_stop(); }
  } stop_on_exit;
  ApiClient client{inner->relay, inner->pause, stop_on_exit.source.get_token()};
  // The permit travels with the job and is given back on the pool thread when the job has ended.
  auto job = [run = identity_job(inner->dir, std::move(client)), permit = std::move(permit)]() mutable {
    auto result = run();
    permit.release();
    return result;
  };
  auto result = co_await runtime::run_blocking(inner->jobs, std::move(job));
  if (!result) {
    co_return result.error();
  }
  co_return std::move(*result);
}

asio::awaitable<void> refresh_identity(std::shared_ptr<Inner> inner, runtime::Sender<proxy::TlsAcceptor> acceptors) {
  auto identity = co_await ensure_identity(inner);
  if (!identity) {
    co_return;
  }
  auto acceptor = identity->acceptor();
  if (!acceptor) {
    co_return;
  }
  auto sent = co_await acceptors.send(std::move(*acceptor));
  static_cast<void>(sent);  // a session that has gone takes no acceptor
}

Result<Identity> Identity::ready(const std::filesystem::path& dir, const tunnel::ApiClient& client) {
  auto identity = load(dir);
  if (!identity) {
    return tunnel::provision(dir, client);
  }
  return tunnel::renew(dir, std::move(*identity), client);
}

}  // namespace lanternquill::tunnel
