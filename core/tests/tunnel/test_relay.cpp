/*
 * Runs an in-process HTTPS and WebSocket relay on loopback for the tunnel tests. A single I/O
 * thread accepts TLS connections. Plain HTTP requests are recorded and answered under the mutex,
 * either from scripted replies or from a small model of tunnels and certificate requests. An
 * upgrade to a tunnel's connect path becomes a WebSocket session whose first text is treated as
 * the attach, and forwarded client sockets are relayed over it as binary frames plus open, end and
 * reset texts. Test-thread methods either take the mutex for records and scripts or post their
 * work to the I/O thread, which alone touches sockets, closers and live sessions.
 */
#include "tunnel/test_relay.hpp"

#include "tunnel/detail/messages.hpp"
#include "tunnel/detail/openssl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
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
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
// Each awaited operation yields its error code inside a tuple instead of throwing, so every loop
// below checks errors explicitly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using tunnel::detail::Bio;
using tunnel::detail::Request;
using Names = std::unique_ptr<GENERAL_NAMES, tunnel::detail::Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The BIO reads the string's bytes in place, so `text` must outlive the returned BIO.
Bio memory_bio(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    throw std::runtime_error("test relay: memory BIO");
  }
  return bio;
}

// Used to compare header names without regard to case.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Takes exactly ASN1_STRING_length bytes, so an embedded zero byte is kept rather than ending the
// string.
std::string text_of(const ASN1_STRING* string) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                     static_cast<std::size_t>(ASN1_STRING_length(string)));
}

}  // namespace

// Returns the first problem found in a certificate request for `hostname`, or nullopt when every
// check passes. The checks are: a valid signature, version 1, a P-256 key, ECDSA-SHA256, a subject
// made of a single common name equal to the host name, and one extension request holding exactly
// the DNS names hostname and *.hostname.
std::optional<std::string> check_certificate_request(const std::string& csr_pem, const std::string& hostname) {
  auto bio = memory_bio(csr_pem);
  Request request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries on OpenSSL's thread error queue; clearing them keeps later
  // OpenSSL calls on this thread from seeing a stale error.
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
  // The extension request is itself one attribute, so any count other than one means an extra or a
  // missing attribute.
  if (X509_REQ_get_attr_count(r) != 1) {
    return "attributes other than the extension request";
  }
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(r);
  // X509_REQ_get_extensions returns a stack the caller owns; this lambda frees it on each path
  // once it has been taken.
  const auto free_extensions = [&] { sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free); };
  if (extensions == nullptr || sk_X509_EXTENSION_num(extensions) != 1 ||
      OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions, 0))) != NID_subject_alt_name) {
    free_extensions();
    return "extensions other than the alternative names";
  }
  // The names are decoded into their own stack before the extensions are freed, so the loop below
  // reads owned data.
  Names names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 0))));
  free_extensions();
  std::vector<std::string> dns;
  // If decoding fails, names stays null, the loop is skipped, and the empty list then fails the
  // comparison below.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) {
      return "an alternative name that is not a DNS name";
    }
    dns.push_back(text_of(name->d.dNSName));
  }
  // Order matters: for the host t1.relay.test the list must be exactly t1.relay.test followed by
  // *.t1.relay.test.
  if (dns != std::vector<std::string>{hostname, "*." + hostname}) {
    return "alternative names are not the host name and its wildcard";
  }
  return std::nullopt;
}

// Returns every value of the header in arrival order, matching names without regard to case; a
// header that is absent yields an empty list.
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

// What the relay sends on one WebSocket, in order.
struct WsOutgoing {
  // text and binary are plain data frames. ping is a control ping and close a normal close
  // handshake. close_at_once writes a raw close frame and then closes the socket. drop half-closes
  // the TCP send side. ping_flood is a text frame that requeues itself after each send.
  enum class Kind : std::uint8_t { text, binary, ping, close, close_at_once, drop, ping_flood };
  Kind kind = Kind::text;
  std::string payload;
};

// A remote client's connection relayed through a session.
struct WsForward {
  WsForward(tcp::socket s, std::uint32_t c) : socket(std::move(s)), wake(socket.get_executor()), conn(c) {}
  tcp::socket socket;
  asio::steady_timer wake;  // cancelled when there is something to do
  std::uint32_t conn;
  std::deque<std::string> writes;  // the Mac's bytes for the client
  bool end_after_writes = false;   // the Mac's "end"
  bool finished = false;
  int ended_directions = 0;  // each direction counts once it has ended
};

// One WebSocket connection, used on the relay's thread only.
struct WsSocket {
  WsSocket(beast::ssl_stream<beast::tcp_stream> stream, std::uint64_t i)
      : ws(std::move(stream)), wake(ws.get_executor()), read_wake(ws.get_executor()), room(ws.get_executor()), id(i) {}
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  asio::steady_timer wake;  // cancelled when something was queued
  bool read_paused = false;
  asio::steady_timer read_wake;  // cancelled when reading goes on
  // The clients' bytes queued for the Mac; a client is read only while they are few, as a relay
  // with bounded buffers reads, so that one fast client does not queue ahead of every other.
  std::size_t queued_bytes = 0;
  asio::steady_timer room;  // cancelled when queued bytes went out
  std::uint64_t id;
  std::deque<WsOutgoing> outgoing;
  bool ended = false;
  bool answered = false;  // the first text (the attach) was answered
  SocketScript script;
  // Keyed by the connection number used in the frames. A new forward with a number already in use
  // aborts the old one and replaces it.
  std::map<std::uint32_t, std::shared_ptr<WsForward>> forwards;

  // Queues nothing once the session has ended. Binary payload sizes are added to queued_bytes here
  // and subtracted by write_socket as they leave, and that total is what holds back read_client.
  void queue(WsOutgoing item) {
    if (!ended) {
      if (item.kind == WsOutgoing::Kind::binary) {
        queued_bytes += item.payload.size();
      }
      outgoing.push_back(std::move(item));
      // The cancel wakes write_socket, which waits on a deadline that never expires.
      wake.cancel();
    }
  }
  void queue_text(std::string text) { queue(WsOutgoing{WsOutgoing::Kind::text, std::move(text)}); }
  // The cancel makes the reader check read_paused again, so this both stops reading and lets it go
  // on.
  void pause_reading(bool paused) {
    read_paused = paused;
    read_wake.cancel();
  }
};

struct TestRelay::Impl {
  // The chain sent in ready answers starts out as the test CA's own certificate.
  explicit Impl(Options opts) : options(std::move(opts)), chain(ca.certificate_pem()) {}

  // The answer to one request, made under the lock.
  RelayReply answer(const http::request<http::string_body>& request);
  RelayReply certificate_call(RelayCall call, const std::string& id, const http::request<http::string_body>& request);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  void listen();

  // The WebSocket side, on the relay's thread.
  asio::awaitable<void> serve_socket(beast::ssl_stream<beast::tcp_stream> stream,
                                     http::request<http::string_body> request);
  void answer_first(const std::shared_ptr<WsSocket>& socket, const std::string& text);
  void on_text(const std::shared_ptr<WsSocket>& socket, const std::string& text);
  void on_binary(const std::shared_ptr<WsSocket>& socket, const std::string& frame);
  void start_forward(const std::shared_ptr<WsSocket>& socket, std::uint32_t conn, const std::string& sni, int fd,
                     const std::string& first_bytes);
  std::shared_ptr<WsSocket> live_socket(std::uint64_t id);
  // Runs `work` on the relay's thread and waits for it.
  void run_here(std::function<void()> work);

  Options options;
  TestCa ca;
  ssl::context tls{ssl::context::tls_server};

  mutable std::mutex mutex;
  std::string chain;
  // Kept as JSON text and parsed into each ready answer; nullopt leaves the expiry out of the
  // answer.
  std::optional<std::string> expiry = std::string("\"2030-01-01T00:00:00Z\"");
  // For each tunnel, this many of its first certificate calls are answered as pending.
  int pending_polls = 0;
  bool without_certificate = false;
  int next_tunnel = 1;
  std::vector<RelayTunnel> tunnels;
  // A queued reply for a call kind takes the place of the modelled answer, first in, first out.
  std::map<RelayCall, std::deque<RelayReply>> scripted;
  std::vector<RelayRequest> requests;
  // The problems found in refused certificate requests, in the order they were found.
  std::vector<std::string> refused;

  std::deque<SocketScript> socket_scripts;
  std::optional<std::int64_t> heartbeat_ms;
  std::optional<std::int64_t> idle_timeout_ms;
  bool answer_pings = true;
  std::vector<SocketSession> socket_records;  // id - 1 -> record
  std::function<void(std::uint64_t, const SocketFrame&)> observer;

  // On the relay's thread only: the open connections (to drop them all when suspended) and the
  // WebSocket sessions. Declared before the I/O context, whose tasks use them until it is gone.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_closer = 0;
  std::map<std::uint64_t, std::weak_ptr<WsSocket>> live_sockets;

  // The concurrency hint of 1 matches the single thread that runs it, and every coroutine here
  // runs on that thread.
  asio::io_context io{1};
  // Keeps the thread running while the relay is suspended and nothing else is pending.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  tcp::acceptor acceptor{io};
  // Zero until listen binds, then the port the system chose; it is kept so that resume binds the
  // same port again.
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

// Routes by target and method: POST /api/tunnel creates a tunnel, and POST or GET on
// /api/tunnel/<id>/certificate submits or polls. Anything else, including a certificate path with
// an empty id, gets 404.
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
    // For /api/tunnel/tunnel-1/certificate the id is tunnel-1.
    id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    if (post || request.method() == http::verb::get) {
      call = post ? RelayCall::submit : RelayCall::status;
    }
  }
  if (!call) {
    return message_reply(404, "no such call");
  }
  // A scripted reply wins even over a create, in which case no tunnel is added; it also skips the
  // token and request checks.
  if (auto& queue = scripted[*call]; !queue.empty()) {
    RelayReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  if (*call != RelayCall::create) {
    return certificate_call(*call, id, request);
  }
  // Numbers start at 1 and are never reused, so a create after forget_tunnels gets a new id, host
  // name and token.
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

// Runs with the mutex held. Looks up the tunnel, checks its bearer token, and stores a valid
// submitted request. It then answers pending for the first pending_polls calls, counting submits
// and polls together, and ready after that.
RelayReply TestRelay::Impl::certificate_call(RelayCall call, const std::string& id,
                                             const http::request<http::string_body>& request) {
  auto tunnel = std::find_if(tunnels.begin(), tunnels.end(), [&](const RelayTunnel& t) { return t.id == id; });
  if (tunnel == tunnels.end()) {
    return message_reply(404, "unknown tunnel");
  }
  // The token is checked after the lookup, so an unknown id gets 404 rather than 401.
  if (request[http::field::authorization] != "Bearer " + tunnel->token) {
    return message_reply(401, "bad token");
  }
  if (call == RelayCall::submit) {
    // Parses without exceptions: invalid JSON becomes a discarded value, which is not an object,
    // and so gets 400.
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
  // A poll before any accepted submit gets 409.
  if (tunnel->csr.empty()) {
    return message_reply(409, "no certificate request");
  }
  json state = json::object();
  // With pending_polls at 2, a submit and the first poll answer pending, and the second poll is
  // ready.
  if (++tunnel->certificate_calls <= pending_polls) {
    state["type"] = "pending";
  } else {
    // The certificate is issued once and reused in later ready answers until reissue replaces it.
    if (tunnel->certificate.empty()) {
      tunnel->certificate = ca.issue_for_request(tunnel->csr, {tunnel->hostname, "*." + tunnel->hostname});
    }
    state["type"] = "ready";
    if (!without_certificate) {
      state["certificate"] = tunnel->certificate;
    }
    state["chain"] = chain;
    if (expiry) {
      // Parsed so that the text can be any JSON value, such as a quoted timestamp or a number.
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
    // Aborted means the acceptor was closed by suspend or at shutdown, which ends the loop; any
    // other accept error is skipped and accepting goes on.
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (!error) {
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
}

void TestRelay::Impl::listen() {
  // Binding to the stored port lets resume reopen the same port; on the first call the port is 0
  // and the system picks one.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), port);
  acceptor.open(loopback.protocol());
  // Reuse lets the port be bound again right after suspend closed it.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (options.receive_buffer > 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));  // the accepted get it
  }
  acceptor.bind(loopback);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
}

// Serves one TLS connection. It answers HTTP requests on it until the client closes, hands a
// WebSocket upgrade on to serve_socket, and registers a closer so that suspend can cut the
// connection.
asio::awaitable<void> TestRelay::Impl::serve(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  // Dropped with the others when the relay is suspended.
  const std::uint64_t closer = next_closer++;
  // The closer holds the coroutine's local stream by reference; Unregister erases the closer when
  // the frame unwinds, and being declared later it runs before stream is destroyed.
  closers.emplace(closer, [&stream] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
  struct Unregister {
    Impl& impl;
    std::uint64_t key;
    ~Unregister() { impl.closers.erase(key); }
  } unregister{*this, closer};
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (handshake_error) {
    co_return;
  }
  // The SNI the client sent, or an empty string without one, is stored with every request.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  const std::string server_name = sni != nullptr ? sni : "";
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Bodies of up to 64 MiB are read; a larger one fails the read and ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) {
      co_return;
    }
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      {
        RelayRequest record{std::string(request.method_string()), std::string(request.target()), {}, {},
                            options.clock ? options.clock() : std::chrono::steady_clock::now(), server_name};
        for (const auto& field : request) {
          record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        std::lock_guard lock(mutex);
        requests.push_back(std::move(record));
      }
      closers.erase(closer);  // the socket moves on: its session drops it
      co_await serve_socket(std::move(stream), std::move(request));
      co_return;
    }
    RelayReply reply;
    {
      RelayRequest record{std::string(request.method_string()), std::string(request.target()), {}, request.body(),
                          options.clock ? options.clock() : std::chrono::steady_clock::now(), server_name};
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      std::lock_guard lock(mutex);
      requests.push_back(std::move(record));
      // Recording the request and answering it share one lock, so a test never sees an answer's
      // effects without its request.
      reply = answer(request);
    }
    if (!reply.silent) {
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, reply.content_type);
      response.body() = reply.body;
      // A stalled reply turns keep-alive off, since the connection is only held open afterwards.
      response.keep_alive(request.keep_alive() && !reply.stall_in_body);
      response.prepare_payload();
      if (!reply.stall_in_body) {
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        // The loop goes on to the next request only while the client asked for keep-alive.
        if (write_error || !request.keep_alive()) {
          co_return;
        }
        continue;
      }
      std::ostringstream whole;
      whole << response;
      const std::string text = whole.str();
      // Writes the headers and only the first half of the body: for a 10-byte body, the whole
      // serialised response minus 5 bytes, so the client waits on a truncated body.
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

// ---------------------------------------------------------------------------------------------
// The WebSocket side

namespace {

// Empty when there is no string type field.
std::string type_of(const json& message) {
  return message.is_object() && message.contains("type") && message["type"].is_string()
             ? message["type"].get<std::string>()
             : std::string();
}

// Only an unsigned integer counts, and it is cut down to 32 bits.
std::optional<std::uint32_t> conn_of(const json& message) {
  if (!message.is_object() || !message.contains("conn") || !message["conn"].is_number_unsigned()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(message["conn"].get<std::uint64_t>());
}

std::string conn_message(std::string_view type, std::uint32_t conn) {
  json message = json::object();
  message["type"] = type;
  message["conn"] = conn;
  return message.dump();
}

// Sends what is queued, one operation at a time (writes, pings and the close all write).
asio::awaitable<void> write_socket(std::shared_ptr<WsSocket> socket) {
  for (;;) {
    // Waits on a timer set to the far future; only a cancel from queue or from the session's end
    // wakes it.
    while (socket->outgoing.empty() && !socket->ended) {
      socket->wake.expires_at(asio::steady_timer::time_point::max());
      co_await socket->wake.async_wait(use_tuple);
    }
    if (socket->ended) {
      co_return;
    }
    WsOutgoing item = std::move(socket->outgoing.front());
    socket->outgoing.pop_front();
    if (item.kind == WsOutgoing::Kind::binary) {
      // Frees room for read_client as soon as the bytes leave the queue, before they are written.
      socket->queued_bytes -= item.payload.size();
      socket->room.cancel();
    }
    boost::system::error_code ec;
    switch (item.kind) {
      case WsOutgoing::Kind::text:
      case WsOutgoing::Kind::binary:
      case WsOutgoing::Kind::ping_flood: {
        socket->ws.binary(item.kind == WsOutgoing::Kind::binary);
        auto [write_error, written] = co_await socket->ws.async_write(asio::buffer(item.payload), use_tuple);
        ec = write_error;
        if (!ec && item.kind == WsOutgoing::Kind::ping_flood) {
          // Pushed to the back, so frames queued in the meantime go out between the flood's pings;
          // only a write error stops the flood.
          socket->outgoing.push_back(std::move(item));  // the next one, after what came meanwhile
        }
        break;
      }
      case WsOutgoing::Kind::ping: {
        auto [ping_error] = co_await socket->ws.async_ping({}, use_tuple);
        ec = ping_error;
        break;
      }
      case WsOutgoing::Kind::close: {
        auto [close_error] = co_await socket->ws.async_close(websocket::close_code::normal, use_tuple);
        ec = close_error;
        break;
      }
      case WsOutgoing::Kind::close_at_once: {
        // A close frame with the code 1000 (RFC 6455 section 5.5.1; a server's frames are not
        // masked), written past the WebSocket, which would wait for the answer.
        const std::string frame("\x88\x02\x03\xe8", 4);
        co_await asio::async_write(socket->ws.next_layer(), asio::buffer(frame), use_tuple);
        beast::get_lowest_layer(socket->ws).socket().close(ec);
        co_return;
      }
      case WsOutgoing::Kind::drop:
        // Ends the sending direction without TLS's close_notify and without a close frame; the
        // connection is closed once the Mac has let go of it. (Closing at once would reset it
        // instead whenever a frame of the Mac's was still unread.)
        beast::get_lowest_layer(socket->ws).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    if (ec) {
      // A failed write wakes a reader held by pause_reading, so that its read fails and the
      // session ends.
      socket->pause_reading(false);  // to notice the end
      co_return;
    }
  }
}

void abort_client(WsForward& forward);

// A failure of the client's connection: the Mac hears "reset" and the client is dropped.
void fail_client(WsSocket& socket, WsForward& forward) {
  // A finished forward has already been closed or aborted, so no second reset is sent.
  if (!forward.finished) {
    socket.queue_text(conn_message("reset", forward.conn));
    abort_client(forward);
  }
}

// One direction of a forward has ended; once both have, the client's connection is closed and
// forgotten.
void direction_ended(WsSocket& socket, const std::shared_ptr<WsForward>& forward) {
  // The first direction to end is only counted; the second one closes the socket.
  if (++forward->ended_directions < 2) {
    return;
  }
  forward->finished = true;
  boost::system::error_code ignored;
  forward->socket.close(ignored);
  // Erases the entry only while it still holds this forward, since a newer forward may have taken
  // the same number.
  if (const auto found = socket.forwards.find(forward->conn); found != socket.forwards.end() && found->second == forward) {
    socket.forwards.erase(found);
  }
}

// The client to the Mac: each read becomes a binary frame, the end "end", a failure "reset".
asio::awaitable<void> read_client(std::shared_ptr<WsSocket> socket, std::shared_ptr<WsForward> forward) {
  std::array<char, 16384> buffer{};
  constexpr std::size_t most_queued = 256 * 1024;
  for (;;) {
    // While more than 256 KiB of binary frames wait to go out, the client is not read;
    // write_socket cancels room as they drain.
    while (socket->queued_bytes > most_queued && !socket->ended && !forward->finished) {
      socket->room.expires_at(asio::steady_timer::time_point::max());
      co_await socket->room.async_wait(use_tuple);
    }
    auto [ec, n] = co_await forward->socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (forward->finished) {
      co_return;  // reset by the Mac: nothing more to say
    }
    if (ec == asio::error::eof) {
      socket->queue_text(conn_message("end", forward->conn));
      direction_ended(*socket, forward);
      co_return;
    }
    if (ec) {
      fail_client(*socket, *forward);
      co_return;
    }
    // Each read of up to 16384 bytes becomes one binary frame tagged with the connection number.
    socket->queue(WsOutgoing{WsOutgoing::Kind::binary, tunnel::binary_frame(forward->conn, std::string_view(buffer.data(), n))});
  }
}

// The Mac to the client: its bytes in order, then the half-close its "end" asked for; a failure
// to write is the client's failure.
asio::awaitable<void> write_client(std::shared_ptr<WsSocket> socket, std::shared_ptr<WsForward> forward) {
  for (;;) {
    while (forward->writes.empty() && !forward->end_after_writes && !forward->finished) {
      forward->wake.expires_at(asio::steady_timer::time_point::max());
      co_await forward->wake.async_wait(use_tuple);
    }
    if (forward->finished) {
      co_return;
    }
    // No writes are left but end_after_writes is set, meaning every byte went out, so the send
    // side is half-closed.
    if (forward->writes.empty()) {
      boost::system::error_code ignored;
      forward->socket.shutdown(tcp::socket::shutdown_send, ignored);
      direction_ended(*socket, forward);
      co_return;
    }
    const std::string bytes = std::move(forward->writes.front());
    forward->writes.pop_front();
    auto [ec, written] = co_await asio::async_write(forward->socket, asio::buffer(bytes), use_tuple);
    if (ec) {
      fail_client(*socket, *forward);
      co_return;
    }
  }
}

// Closes the client's connection with a reset rather than a FIN.
void abort_client(WsForward& forward) {
  forward.finished = true;
  forward.writes.clear();
  boost::system::error_code ignored;
  // Linger on with a zero timeout makes close send a TCP reset instead of a FIN.
  forward.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  forward.socket.close(ignored);
  // Wakes write_client so that it sees finished and returns.
  forward.wake.cancel();
}

}  // namespace

// Null when the session has ended or never existed; it is read on the relay's thread only.
std::shared_ptr<WsSocket> TestRelay::Impl::live_socket(std::uint64_t id) {
  const auto found = live_sockets.find(id);
  return found == live_sockets.end() ? nullptr : found->second.lock();
}

// It must not be called from the relay's thread: the single thread would block in the wait and
// could never run the posted work.
void TestRelay::Impl::run_here(std::function<void()> work) {
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Accepts only /api/tunnel/<id>/connect. It takes the next socket script, gives the session the
// next id starting at 1, and records the tunnel id from the path. It then reads frames until the
// connection fails, and finally tears the session down.
asio::awaitable<void> TestRelay::Impl::serve_socket(beast::ssl_stream<beast::tcp_stream> stream,
                                                    http::request<http::string_body> request) {
  const std::string target(request.target());
  constexpr std::string_view prefix = "/api/tunnel/";
  constexpr std::string_view suffix = "/connect";
  if (!target.starts_with(prefix) || !target.ends_with(suffix) || target.size() <= prefix.size() + suffix.size()) {
    co_return;
  }
  SocketScript script;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    if (!socket_scripts.empty()) {
      script = std::move(socket_scripts.front());
      socket_scripts.pop_front();
    }
    // Each id is one more than the number of earlier records, so id - 1 indexes socket_records.
    id = socket_records.size() + 1;
    SocketSession record;
    record.id = id;
    record.tunnel_id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    socket_records.push_back(std::move(record));
  }
  auto socket = std::make_shared<WsSocket>(std::move(stream), id);
  socket->script = script;
  live_sockets.emplace(id, socket);
  const std::uint64_t closer = next_closer++;
  // The closer holds the session weakly, so it neither keeps the session alive nor touches one
  // already freed.
  closers.emplace(closer, [weak = std::weak_ptr<WsSocket>(socket)] {
    if (auto open = weak.lock()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(open->ws).socket().close(ignored);
    }
  });

  // Sends the scripted subprotocol back in the handshake answer, when the script names one.
  socket->ws.set_option(websocket::stream_base::decorator([protocol = script.protocol](websocket::response_type& answer) {
    if (protocol) {
      answer.set(http::field::sec_websocket_protocol, *protocol);
    }
  }));
  socket->ws.read_message_max(64 * 1024 * 1024);
  auto [accept_error] = co_await socket->ws.async_accept(request, use_tuple);
  if (!accept_error) {
    // A scripted close or drop is queued ahead of every scripted text, so it goes out first.
    if (script.answer == SocketScript::Answer::close) {
      socket->queue(WsOutgoing{WsOutgoing::Kind::close, {}});
    } else if (script.answer == SocketScript::Answer::drop) {
      socket->queue(WsOutgoing{WsOutgoing::Kind::drop, {}});
    }
    for (const auto& text : script.before) {
      socket->queue_text(text);
    }
    for (const auto& frame : script.binary_before) {
      socket->queue(WsOutgoing{WsOutgoing::Kind::binary, frame});
    }
    // The writer runs as its own coroutine, so reading and writing proceed together on the one
    // thread.
    asio::co_spawn(io, write_socket(socket), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      while (socket->read_paused) {
        socket->read_wake.expires_at(asio::steady_timer::time_point::max());
        co_await socket->read_wake.async_wait(use_tuple);
      }
      auto [read_error, size] = co_await socket->ws.async_read(buffer, use_tuple);
      if (read_error) {
        break;
      }
      SocketFrame frame{socket->ws.got_binary(), beast::buffers_to_string(buffer.data()),
                        options.clock ? options.clock() : std::chrono::steady_clock::now()};
      buffer.consume(size);
      std::function<void(std::uint64_t, const SocketFrame&)> observe;
      {
        std::lock_guard lock(mutex);
        socket_records[id - 1].frames.push_back(frame);
        // The observer is copied under the lock and called outside it, so it may call the relay's
        // locking methods.
        observe = observer;
      }
      if (observe) {
        observe(id, frame);
      }
      if (frame.binary) {
        on_binary(socket, frame.payload);
      } else if (!socket->answered) {
        socket->answered = true;
        answer_first(socket, frame.payload);
      } else {
        on_text(socket, frame.payload);
      }
    }
  }
  // Marks the session ended, wakes the writer and any read_client waiting for room, and aborts
  // every forwarded client before the record is marked closed.
  socket->ended = true;
  socket->wake.cancel();
  socket->room.cancel();
  for (auto& [conn, forward] : socket->forwards) {
    abort_client(*forward);
  }
  socket->forwards.clear();
  closers.erase(closer);
  live_sockets.erase(id);
  std::lock_guard lock(mutex);
  socket_records[id - 1].open = false;
}

// A silent script leaves the attach unanswered, and a text script sends its fixed text. Otherwise
// the attach is checked in order: its type, then the tunnel's token, then exactly one string
// route. The first failure becomes the refusal code.
void TestRelay::Impl::answer_first(const std::shared_ptr<WsSocket>& socket, const std::string& text) {
  const auto& script = socket->script;
  if (script.answer == SocketScript::Answer::silent) {
    return;
  }
  if (script.answer == SocketScript::Answer::text) {
    socket->queue_text(script.text);
    return;
  }
  const auto attach = json::parse(text, nullptr, false);
  std::lock_guard lock(mutex);
  auto& record = socket_records[socket->id - 1];
  const auto tunnel = std::find_if(tunnels.begin(), tunnels.end(), [&](const RelayTunnel& t) { return t.id == record.tunnel_id; });
  std::string refusal;
  if (type_of(attach) != "attach") {
    refusal = "bad_request";
  } else if (tunnel == tunnels.end() || !attach.contains("token") || attach["token"] != tunnel->token) {
    refusal = "bad_token";
  } else if (!attach.contains("routes") || !attach["routes"].is_array() || attach["routes"].size() != 1 ||
             !attach["routes"][0].is_string()) {
    refusal = "bad_routes";
  }
  json answer = json::object();
  if (!refusal.empty()) {
    answer["type"] = "attach_error";
    answer["code"] = refusal;
  } else {
    answer["type"] = "attached";
    if (heartbeat_ms) {
      answer["heartbeat_ms"] = *heartbeat_ms;
    }
    if (idle_timeout_ms) {
      answer["idle_timeout_ms"] = *idle_timeout_ms;
    }
    record.attached = true;
    record.route = attach["routes"][0].get<std::string>();
    record.hostname = tunnel->hostname;
  }
  socket->queue_text(answer.dump());
}

// While answer_pings is set, answers a ping with a pong that echoes time_sent, or null when it is
// absent. Handles end and reset for known connections and ignores every other message.
void TestRelay::Impl::on_text(const std::shared_ptr<WsSocket>& socket, const std::string& text) {
  const auto message = json::parse(text, nullptr, false);
  const std::string type = type_of(message);
  if (type == "ping") {
    bool answer = false;
    {
      std::lock_guard lock(mutex);
      answer = answer_pings;
    }
    if (answer) {
      json pong = json::object();
      pong["type"] = "pong";
      pong["time_sent"] = message.contains("time_sent") ? message["time_sent"] : json();
      socket->queue_text(pong.dump());
    }
    return;
  }
  const auto conn = conn_of(message);
  if (!conn || (type != "end" && type != "reset")) {
    return;
  }
  const auto found = socket->forwards.find(*conn);
  if (found == socket->forwards.end()) {
    return;
  }
  if (type == "end") {
    // The end is deferred until write_client has sent the bytes already queued.
    found->second->end_after_writes = true;
    found->second->wake.cancel();
  } else {
    // A reset drops the pending bytes and closes the client at once with a TCP reset.
    abort_client(*found->second);
    socket->forwards.erase(found);
  }
}

// Drops frames that do not decode, and frames for connections that are unknown, ended or finished.
void TestRelay::Impl::on_binary(const std::shared_ptr<WsSocket>& socket, const std::string& frame) {
  const auto read = tunnel::read_binary_frame(frame);
  if (!read) {
    return;
  }
  const auto found = socket->forwards.find(read->conn);
  if (found == socket->forwards.end() || found->second->end_after_writes || found->second->finished) {
    return;
  }
  found->second->writes.emplace_back(read->payload);
  found->second->wake.cancel();
}

// Takes ownership of the file descriptor: the socket adopts it, or it is closed on failure.
void TestRelay::Impl::start_forward(const std::shared_ptr<WsSocket>& socket, std::uint32_t conn, const std::string& sni,
                                    int fd, const std::string& first_bytes) {
  tcp::socket client(io);
  boost::system::error_code ec;
  client.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto forward = std::make_shared<WsForward>(std::move(client), conn);
  if (auto earlier = socket->forwards.find(conn); earlier != socket->forwards.end()) {
    abort_client(*earlier->second);
  }
  socket->forwards[conn] = forward;
  json open = json::object();
  open["type"] = "open";
  open["conn"] = conn;
  open["sni"] = sni;
  // The open message always comes before any first bytes, so the connection is announced before
  // its data.
  socket->queue_text(open.dump());
  if (!first_bytes.empty()) {
    socket->queue(WsOutgoing{WsOutgoing::Kind::binary, tunnel::binary_frame(conn, first_bytes)});
  }
  asio::co_spawn(io, read_client(socket, forward), asio::detached);
  asio::co_spawn(io, write_client(socket, forward), asio::detached);
}

TestRelay::TestRelay() : TestRelay(Options{}) {}

// Issues the relay's certificate from its own test CA with the configured names and addresses, so
// clients must trust ca_pem(). Listening starts before the thread does, so port() is valid once
// this returns.
TestRelay::TestRelay(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& relay = *impl_;
  const auto own = relay.ca.issue(relay.options.dns_names, relay.options.valid_for, relay.options.ip_addresses);
  relay.tls.use_certificate_chain(asio::buffer(own.certificate));
  relay.tls.use_private_key(asio::buffer(own.key), ssl::context::pem);
  SSL_CTX_set_min_proto_version(relay.tls.native_handle(), TLS1_2_VERSION);
  relay.listen();
  relay.thread = std::thread([&relay] { relay.io.run(); });
}

// Stops the I/O thread and waits for it before Impl, and the coroutine frames io still holds, are
// destroyed.
TestRelay::~TestRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestRelay::port() const noexcept { return impl_->port; }

const std::string& TestRelay::ca_pem() const noexcept { return impl_->ca.certificate_pem(); }

// Trusts only the test CA, so the tunnel verifies the relay's own certificate.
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

// Later calls for the forgotten ids get 404 and attaches get bad_token, while numbering goes on.
void TestRelay::forget_tunnels() {
  std::lock_guard lock(impl_->mutex);
  impl_->tunnels.clear();
}

// Only tunnels that already have a certificate get a fresh one, issued from the same request.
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

// On the relay's thread, and waiting until done, this closes the acceptor and every open
// connection. It loops over a copy so that entries erased meanwhile cannot invalidate the
// iteration.
void TestRelay::suspend() {
  impl_->run_here([&relay = *impl_] {
    boost::system::error_code ignored;
    relay.acceptor.close(ignored);
    auto closers = relay.closers;
    for (auto& [key, close] : closers) {
      close();
    }
  });
}

// Rebinds only when suspended; listen reuses the same port.
void TestRelay::resume() {
  impl_->run_here([&relay = *impl_] {
    if (!relay.acceptor.is_open()) {
      relay.listen();
    }
  });
}

void TestRelay::push_socket_script(SocketScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->socket_scripts.push_back(std::move(script));
}

void TestRelay::set_attached_timings(std::optional<std::int64_t> heartbeat_ms, std::optional<std::int64_t> idle_timeout_ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->heartbeat_ms = heartbeat_ms;
  impl_->idle_timeout_ms = idle_timeout_ms;
}

void TestRelay::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_pings = answer;
}

std::vector<SocketSession> TestRelay::sockets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socket_records;
}

// Ids start at 1, so 0 and ids past the last record throw.
SocketSession TestRelay::socket(std::uint64_t id) const {
  std::lock_guard lock(impl_->mutex);
  if (id == 0 || id > impl_->socket_records.size()) {
    throw std::out_of_range("test relay: no WebSocket session " + std::to_string(id));
  }
  return impl_->socket_records[id - 1];
}

// Searches newest first, so the latest open, attached session that matches wins.
std::optional<std::uint64_t> TestRelay::find_session(std::string_view label, std::string_view hostname) const {
  std::lock_guard lock(impl_->mutex);
  for (auto record = impl_->socket_records.rbegin(); record != impl_->socket_records.rend(); ++record) {
    if (record->attached && record->open && record->route == label && record->hostname == hostname) {
      return record->id;
    }
  }
  return std::nullopt;
}

// Polls every millisecond, up to 10000 times, for the newest open, attached session on `label`.
std::optional<std::uint64_t> TestRelay::wait_for_session(std::string_view label) const {
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(impl_->mutex);
      for (auto record = impl_->socket_records.rbegin(); record != impl_->socket_records.rend(); ++record) {
        if (record->attached && record->open && record->route == label) {
          return record->id;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

namespace {

// Posted so that the queue is touched only on the relay's thread; a session that has ended by then
// is skipped silently.
void queue_on(TestRelay::Impl& relay, std::uint64_t id, WsOutgoing item) {
  asio::post(relay.io, [&relay, id, item = std::move(item)]() mutable {
    if (auto socket = relay.live_socket(id)) {
      socket->queue(std::move(item));
    }
  });
}

}  // namespace

void TestRelay::send_text(std::uint64_t id, std::string text) {
  queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::text, std::move(text)});
}

void TestRelay::send_binary(std::uint64_t id, std::string frame) {
  queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::binary, std::move(frame)});
}

void TestRelay::send_ping(std::uint64_t id) { queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::ping, {}}); }

void TestRelay::close_socket(std::uint64_t id) { queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::close, {}}); }

void TestRelay::close_socket_at_once(std::uint64_t id) {
  queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::close_at_once, {}});
}

void TestRelay::drop_socket(std::uint64_t id) { queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::drop, {}}); }

void TestRelay::pause_reading(std::uint64_t id, bool paused) {
  impl_->run_here([&relay = *impl_, id, paused] {
    if (auto socket = relay.live_socket(id)) {
      socket->pause_reading(paused);
    }
  });
}

void TestRelay::flood_pings(std::uint64_t id, std::size_t time_sent_size) {
  json ping = json::object();
  ping["type"] = "ping";
  // The flood's time_sent is time_sent_size copies of the letter p, which sets the size of each
  // ping.
  ping["time_sent"] = std::string(time_sent_size, 'p');
  queue_on(*impl_, id, WsOutgoing{WsOutgoing::Kind::ping_flood, ping.dump()});
}

void TestRelay::observe_frames(std::function<void(std::uint64_t, const SocketFrame&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

// When the session is gone the descriptor is closed here, so the caller gives it up in every case.
void TestRelay::forward(std::uint64_t id, std::uint32_t conn, std::string sni, int fd, std::string first_bytes) {
  asio::post(impl_->io, [&relay = *impl_, id, conn, sni = std::move(sni), fd, first_bytes = std::move(first_bytes)] {
    auto socket = relay.live_socket(id);
    if (!socket) {
      ::close(fd);
      return;
    }
    relay.start_forward(socket, conn, sni, fd, first_bytes);
  });
}

}  // namespace lanternquill::testing
