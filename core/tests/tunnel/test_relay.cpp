#include "tunnel/test_relay.hpp"

#include "tunnel/detail/openssl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lanternquill::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using tunnel::detail::Bio;
using tunnel::detail::Request;
using Names = std::unique_ptr<GENERAL_NAMES, tunnel::detail::Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

Bio memory_bio(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    throw std::runtime_error("test relay: memory BIO");
  }
  return bio;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string text_of(const ASN1_STRING* string) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                     static_cast<std::size_t>(ASN1_STRING_length(string)));
}

}  // namespace

std::optional<std::string> check_certificate_request(const std::string& csr_pem, const std::string& hostname) {
  auto bio = memory_bio(csr_pem);
  Request request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!request) {
    return "not a PEM certificate request";
  }
  X509_REQ* r = request.get();
  EVP_PKEY* key = X509_REQ_get0_pubkey(r);
  if (key == nullptr || X509_REQ_verify(r, key) != 1) {
    ERR_clear_error();
    return "bad signature";
  }
  if (X509_REQ_get_version(r) != X509_REQ_VERSION_1) {
    return "not version 1";
  }
  char group[64] = {};
  if (!EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    return "not a P-256 key";
  }
  if (X509_REQ_get_signature_nid(r) != NID_ecdsa_with_SHA256) {
    return "not signed with ECDSA-SHA256";
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(r);
  if (X509_NAME_entry_count(subject) != 1 ||
      OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))) != NID_commonName ||
      text_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0))) != hostname) {
    return "subject is not the common name alone";
  }
  if (X509_REQ_get_attr_count(r) != 1) {
    return "attributes other than the extension request";
  }
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(r);
  const auto free_extensions = [&] { sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free); };
  if (extensions == nullptr || sk_X509_EXTENSION_num(extensions) != 1 ||
      OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions, 0))) != NID_subject_alt_name) {
    free_extensions();
    return "extensions other than the alternative names";
  }
  Names names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 0))));
  free_extensions();
  std::vector<std::string> dns;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) {
      return "an alternative name that is not a DNS name";
    }
    dns.push_back(text_of(name->d.dNSName));
  }
  if (dns != std::vector<std::string>{hostname, "*." + hostname}) {
    return "alternative names are not the host name and its wildcard";
  }
  return std::nullopt;
}

std::vector<std::string> RelayRequest::header(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field, value] : headers) {
    if (lower(field) == lower(name)) {
      values.push_back(value);
    }
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// The relay

struct TestRelay::Impl {
  explicit Impl(Options opts) : options(std::move(opts)), chain(ca.certificate_pem()) {}

  // The answer to one request, made under the lock.
  RelayReply answer(const http::request<http::string_body>& request);
  RelayReply certificate_call(RelayCall call, const std::string& id, const http::request<http::string_body>& request);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);

  Options options;
  TestCa ca;
  ssl::context tls{ssl::context::tls_server};

  mutable std::mutex mutex;
  std::string chain;
  std::optional<std::string> expiry = std::string("\"2030-01-01T00:00:00Z\"");
  int pending_polls = 0;
  bool without_certificate = false;
  int next_tunnel = 1;
  std::vector<RelayTunnel> tunnels;
  std::map<RelayCall, std::deque<RelayReply>> scripted;
  std::vector<RelayRequest> requests;
  std::vector<std::string> refused;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

namespace {

RelayReply json_reply(unsigned status, const json& body) { return RelayReply{status, body.dump()}; }

RelayReply message_reply(unsigned status, const std::string& message) {
  json body = json::object();
  body["message"] = message;
  return json_reply(status, body);
}

}  // namespace

RelayReply TestRelay::Impl::answer(const http::request<http::string_body>& request) {
  const std::string target(request.target());
  const bool post = request.method() == http::verb::post;
  std::optional<RelayCall> call;
  std::string id;
  constexpr std::string_view prefix = "/api/tunnel/";
  constexpr std::string_view suffix = "/certificate";
  if (target == "/api/tunnel" && post) {
    call = RelayCall::create;
  } else if (target.starts_with(prefix) && target.ends_with(suffix) &&
             target.size() > prefix.size() + suffix.size()) {
    id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    if (post || request.method() == http::verb::get) {
      call = post ? RelayCall::submit : RelayCall::status;
    }
  }
  if (!call) {
    return message_reply(404, "no such call");
  }
  if (auto& queue = scripted[*call]; !queue.empty()) {
    RelayReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  if (*call != RelayCall::create) {
    return certificate_call(*call, id, request);
  }
  const int number = next_tunnel++;
  RelayTunnel tunnel{"tunnel-" + std::to_string(number), "t" + std::to_string(number) + ".relay.test",
                     "token-" + std::to_string(number) + "-f00d", "", "", 0};
  json body = json::object();
  body["tunnel"] = json::object();
  body["tunnel"]["id"] = tunnel.id;
  body["tunnel"]["hostname"] = tunnel.hostname;
  body["token"] = tunnel.token;
  tunnels.push_back(std::move(tunnel));
  return json_reply(201, body);
}

RelayReply TestRelay::Impl::certificate_call(RelayCall call, const std::string& id,
                                             const http::request<http::string_body>& request) {
  auto tunnel = std::find_if(tunnels.begin(), tunnels.end(), [&](const RelayTunnel& t) { return t.id == id; });
  if (tunnel == tunnels.end()) {
    return message_reply(404, "unknown tunnel");
  }
  if (request[http::field::authorization] != "Bearer " + tunnel->token) {
    return message_reply(401, "bad token");
  }
  if (call == RelayCall::submit) {
    const auto body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("csr") || !body["csr"].is_string()) {
      return message_reply(400, "no csr");
    }
    const std::string csr = body["csr"].get<std::string>();
    if (auto problem = check_certificate_request(csr, tunnel->hostname)) {
      refused.push_back(*problem);
      return message_reply(400, "bad certificate request: " + *problem);
    }
    tunnel->csr = csr;
  }
  if (tunnel->csr.empty()) {
    return message_reply(409, "no certificate request");
  }
  json state = json::object();
  if (++tunnel->certificate_calls <= pending_polls) {
    state["type"] = "pending";
  } else {
    if (tunnel->certificate.empty()) {
      tunnel->certificate = ca.issue_for_request(tunnel->csr, {tunnel->hostname, "*." + tunnel->hostname});
    }
    state["type"] = "ready";
    if (!without_certificate) {
      state["certificate"] = tunnel->certificate;
    }
    state["chain"] = chain;
    if (expiry) {
      state["expiry"] = json::parse(*expiry);
    }
  }
  json body = json::object();
  body["state"] = std::move(state);
  return json_reply(200, body);
}

asio::awaitable<void> TestRelay::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (!error) {
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> TestRelay::Impl::serve(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (handshake_error) {
    co_return;
  }
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  const std::string server_name = sni != nullptr ? sni : "";
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) {
      co_return;
    }
    auto request = parser.release();
    RelayReply reply;
    {
      RelayRequest record{std::string(request.method_string()), std::string(request.target()), {}, request.body(),
                          options.clock ? options.clock() : std::chrono::steady_clock::now(), server_name};
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      std::lock_guard lock(mutex);
      requests.push_back(std::move(record));
      reply = answer(request);
    }
    if (!reply.silent) {
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, reply.content_type);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive() && !reply.stall_in_body);
      response.prepare_payload();
      if (!reply.stall_in_body) {
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !request.keep_alive()) {
          co_return;
        }
        continue;
      }
      std::ostringstream whole;
      whole << response;
      const std::string text = whole.str();
      const std::string part = text.substr(0, text.size() - reply.body.size() / 2);
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(part), use_tuple);
      if (write_error) {
        co_return;
      }
    }
    // Held open, reading nothing that matters, until the client gives up.
    for (;;) {
      char ignored[256];
      auto [hold_error, count] = co_await stream.async_read_some(asio::buffer(ignored), use_tuple);
      if (hold_error) {
        co_return;
      }
    }
  }
}

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& relay = *impl_;
  const auto own = relay.ca.issue(relay.options.dns_names, std::chrono::hours(24), relay.options.ip_addresses);
  relay.tls.use_certificate_chain(asio::buffer(own.certificate));
  relay.tls.use_private_key(asio::buffer(own.key), ssl::context::pem);
  SSL_CTX_set_min_proto_version(relay.tls.native_handle(), TLS1_2_VERSION);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  relay.acceptor.open(loopback.protocol());
  relay.acceptor.set_option(tcp::acceptor::reuse_address(true));
  relay.acceptor.bind(loopback);
  relay.acceptor.listen();
  relay.port = relay.acceptor.local_endpoint().port();
  asio::co_spawn(relay.io, relay.accept_loop(), asio::detached);
  relay.thread = std::thread([&relay] { relay.io.run(); });
}

TestRelay::~TestRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestRelay::port() const noexcept { return impl_->port; }

const std::string& TestRelay::ca_pem() const noexcept { return impl_->ca.certificate_pem(); }

tunnel::RelaySettings TestRelay::settings(const std::string& host) const {
  tunnel::RelaySettings settings;
  settings.host = host;
  settings.port = impl_->port;
  settings.trust_anchors = ca_pem();
  return settings;
}

void TestRelay::push_reply(RelayCall call, RelayReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[call].push_back(std::move(reply));
}

void TestRelay::set_pending_polls(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->pending_polls = count;
}

void TestRelay::set_ready_without_certificate(bool without) {
  std::lock_guard lock(impl_->mutex);
  impl_->without_certificate = without;
}

void TestRelay::set_chain(std::string chain) {
  std::lock_guard lock(impl_->mutex);
  impl_->chain = std::move(chain);
}

void TestRelay::set_expiry(std::optional<std::string> json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->expiry = std::move(json_text);
}

void TestRelay::forget_tunnels() {
  std::lock_guard lock(impl_->mutex);
  impl_->tunnels.clear();
}

void TestRelay::reissue() {
  std::lock_guard lock(impl_->mutex);
  for (auto& tunnel : impl_->tunnels) {
    if (!tunnel.certificate.empty()) {
      tunnel.certificate = impl_->ca.issue_for_request(tunnel.csr, {tunnel.hostname, "*." + tunnel.hostname});
    }
  }
}

std::vector<RelayRequest> TestRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RelayTunnel> TestRelay::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

std::vector<std::string> TestRelay::refused_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

}  // namespace lanternquill::testing
