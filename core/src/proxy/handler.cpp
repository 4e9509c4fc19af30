#include "proxy/handler.hpp"

#include "proxy/detail/address.hpp"
#include "proxy/detail/connection.hpp"
#include "proxy/detail/exchange.hpp"
#include "proxy/detail/head.hpp"
#include "proxy/detail/tls_stream.hpp"
#include "proxy/text.hpp"
#include "runtime/runtime.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t read_chunk = 16384;
constexpr auto local_request_limit = std::chrono::seconds(60);
constexpr auto relayed_request_limit = std::chrono::seconds(30);
constexpr std::string_view user_name = "lanternquill";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

constexpr std::uint8_t socks_version = 0x05;
constexpr std::uint8_t method_none = 0x00;
constexpr std::uint8_t method_password = 0x02;
constexpr std::uint8_t method_refused = 0xFF;

// SOCKS5 reply codes (RFC 1928 section 6).
enum class SocksReply : std::uint8_t {
  succeeded = 0x00,
  not_allowed = 0x02,
  network_unreachable = 0x03,
  host_unreachable = 0x04,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

SocksReply reply_for(UpstreamError::Kind kind) {
  switch (kind) {
    case UpstreamError::NoLink:
      return SocksReply::network_unreachable;
    case UpstreamError::Private:
      return SocksReply::not_allowed;
    case UpstreamError::Unreachable:
      break;
  }
  return SocksReply::host_unreachable;
}

// Every reply to a request: the code, then IPv4 0.0.0.0 port 0 as the bound address.
std::string socks_reply(SocksReply code) {
  return std::string{static_cast<char>(socks_version), static_cast<char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

std::string bytes(std::initializer_list<std::uint8_t> values) {
  std::string out;
  for (std::uint8_t value : values) {
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string not_a_request() {
  return response(400, "Bad Request", "lanternquill: not an HTTP or SOCKS5 proxy request\n");
}

// Whether the first bytes of a connection can begin an HTTP request line: its method, every byte
// up to the first SP, is made of token characters, and is not empty.
bool may_begin_request_line(std::string_view prefix) {
  const std::string_view method = prefix.substr(0, prefix.find(' '));
  return !method.empty() && std::all_of(method.begin(), method.end(), is_token_char);
}

// The time a connection has for its request. The limit is started only when the connection has
// to wait for more of it, and ends with the negotiation: a tunnel holds no timer.
class RequestLimit {
 public:
  RequestLimit(asio::any_io_executor executor, ByteStream& client, std::chrono::milliseconds limit)
      : executor_(std::move(executor)), client_(client), limit_(limit) {}

  // Starts the limit unless it runs already; at its end the client's stream is closed.
  void start() {
    if (!expiry_) {
      expiry_.emplace(executor_, limit_, [&client = client_] { client.close(); });
    }
  }

  // The request is in: true when that was in time.
  bool disarm() { return !expiry_ || expiry_->disarm(); }

  void end() { expiry_.reset(); }

 private:
  asio::any_io_executor executor_;
  ByteStream& client_;
  std::chrono::milliseconds limit_;
  std::optional<runtime::Expiry> expiry_;
};

// Reads from a TCP socket without waiting, into an area on the thread's stack, and appends what
// came to the buffer: the count (0 at the end of the stream), or nothing when no byte is there.
std::optional<boost::system::result<std::size_t>> read_now(ClientConn& conn, int fd) {
  std::array<char, read_chunk> area;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by recv
  for (;;) {
    const ssize_t n = ::recv(fd, area.data(), area.size(), MSG_DONTWAIT);
    if (n >= 0) {
      conn.buffer.append(area.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    return boost::system::error_code(errno, boost::system::system_category());
  }
}

// Reads until the buffer holds at least `n` bytes: false when the stream ended or failed first.
asio::awaitable<bool> fill(ClientConn& conn, std::size_t n) {
  while (conn.buffer.size() < n) {
    auto more = co_await read_more(conn);
    if (!more || *more == 0) {
      co_return false;
    }
  }
  co_return true;
}

// A connected destination: a tunnel, or the one exchange of an absolute-URI request. The steps
// of a request set it once the destination is connected, and leave it empty when they ended the
// connection (refused, failed or too late): passed by reference, it is not held once more in the
// frame of every step that passes it on.
struct Connected {
  std::unique_ptr<ByteStream> upstream;
  std::string first_bytes;
  std::optional<detail::Request> request;
};

using Dialled = boost::system::result<std::unique_ptr<ByteStream>, UpstreamError>;

asio::awaitable<void> discard_input(ClientConn& conn, std::size_t limit) {
  std::string scratch(4096, '\0');
  for (std::size_t total = 0; total < limit;) {
    auto [ec, n] = co_await conn.stream->read_some(std::span<char>(scratch.data(), scratch.size()));
    if (ec || n == 0) {
      co_return;
    }
    total += n;
  }
}

asio::awaitable<Dialled> dial(std::string host, std::uint16_t port, const ConnectionSettings& settings,
                              const UpstreamProvider& provider, const ServeOptions& options) {
  if (options.dialer) {
    auto dialling = options.dialer(std::move(host), port);
    co_return co_await std::move(dialling);
  }
  auto dialling = dial_upstream(std::move(host), port, provider, settings, options.dial);
  auto connected = co_await std::move(dialling);
  if (!connected) {
    co_return connected.error();
  }
  co_return std::make_unique<TcpStream>(std::move(*connected));
}

// Serves the HTTP request whose head `read` found in the buffer, or ends the connection as its
// reading ended.
asio::awaitable<void> serve_http(ClientConn& conn, detail::HeadRead read, const ConnectionSettings& settings,
                                 const UpstreamProvider& provider, const ServeOptions& options, RequestLimit& limit,
                                 std::optional<Connected>& connected) {
  if (read.error) {
    co_return;
  }
  std::optional<HttpHead> head;
  if (read.size > 0) {
    if (!limit.disarm()) {
      co_return;  // too late: the limit has ended the connection
    }
    std::string taken;
    taken.swap(conn.buffer);
    head = HttpHead::parse(taken);
  }
  if (!head) {
    auto refusing = detail::reply_and_close(conn, not_a_request(), options);
    co_await std::move(refusing);
    co_return;
  }

  if (settings.password) {
    std::string expected = "Basic " + base64::encode(std::string(user_name) + ":" + *settings.password);
    const auto given = head->header("proxy-authorization");
    if (!given || !constant_time_equals(*given, expected)) {
      auto refusing = detail::reply_and_close(
          conn,
          response(407, "Proxy Authentication Required", "lanternquill: wrong or missing proxy password\n",
                   "Proxy-Authenticate: Basic realm=\"lanternquill\"\r\n"),
          options);
      co_await std::move(refusing);
      co_return;
    }
  }

  auto destination = head->destination();
  if (!destination) {
    auto refusing = detail::reply_and_close(
        conn,
        response(400, "Bad Request",
                 "lanternquill: use this address as an HTTP proxy, e.g. curl -x http://127.0.0.1:<port> "
                 "https://example.com\n"),
        options);
    co_await std::move(refusing);
    co_return;
  }
  std::optional<detail::Request> request;
  if (!destination->connect) {
    const auto body = request_framing(head->headers);
    if (!body) {
      auto refusing = detail::reply_and_close(
          conn,
          response(400, "Bad Request",
                   "lanternquill: the request's Content-Length or Transfer-Encoding does not tell where its body "
                   "ends\n"),
          options);
      co_await std::move(refusing);
      co_return;
    }
    // The bytes after the head go back to the buffer: only the request's body may follow it.
    const std::size_t head_size = destination->first_bytes.size() - head->rest.size();
    conn.buffer = destination->first_bytes.substr(head_size);
    destination->first_bytes.resize(head_size);
    const bool v6 = destination->host.find(':') != std::string::npos;
    request = detail::Request{*body, head->method == "HEAD",
                              (v6 ? "[" + destination->host + "]" : destination->host) + ":" +
                                  std::to_string(destination->port)};
  }
  head.reset();

  auto dialling = dial(std::move(destination->host), destination->port, settings, provider, options);
  auto upstream = co_await std::move(dialling);
  if (!upstream) {
    auto refusing = detail::reply_and_close(
        conn, response(502, "Bad Gateway", "lanternquill: " + upstream.error().message + "\n"), options);
    co_await std::move(refusing);
    co_return;
  }
  if (destination->connect) {
    if (auto ec = co_await conn.stream->write_all(established); ec) {
      co_return;
    }
  }
  connected.emplace(Connected{std::move(*upstream), std::move(destination->first_bytes), std::move(request)});
}

// Serves the SOCKS5 negotiation that the buffer begins.
asio::awaitable<void> serve_socks5(ClientConn& conn, const ConnectionSettings& settings,
                                   const UpstreamProvider& provider, const ServeOptions& options, RequestLimit& limit,
                                   std::optional<Connected>& connected) {
  // Each message is parsed where it lies in the buffer once its bytes are in, then dropped from it.
  const std::string& in = conn.buffer;
  auto at = [&in](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  if (!co_await fill(conn, 2)) {
    co_return;
  }
  if (!co_await fill(conn, 2 + at(1))) {
    co_return;
  }
  // One method per port: a password-protected port never accepts "no authentication".
  const std::uint8_t wanted = settings.password ? method_password : method_none;
  const bool offered = std::string_view(in).substr(2, at(1)).find(static_cast<char>(wanted)) != std::string_view::npos;
  conn.buffer.erase(0, 2 + at(1));
  if (!offered) {
    auto refusing = detail::reply_and_close(conn, bytes({socks_version, method_refused}), options);
    co_await std::move(refusing);
    co_return;
  }
  const std::string chosen = bytes({socks_version, wanted});
  if (auto ec = co_await conn.stream->write_all(chosen); ec) {
    co_return;
  }

  if (settings.password) {
    // RFC 1929: VER ULEN UNAME PLEN PASSWD.
    if (!co_await fill(conn, 2)) {
      co_return;
    }
    if (!co_await fill(conn, 3 + at(1))) {
      co_return;
    }
    const std::size_t user_size = at(1);
    if (!co_await fill(conn, 3 + user_size + at(2 + user_size))) {
      co_return;
    }
    const std::string_view user = std::string_view(in).substr(2, user_size);
    const std::string_view password = std::string_view(in).substr(3 + user_size, at(2 + user_size));
    // Both secrets are compared in full whatever the other comparison gave.
    const bool user_ok = constant_time_equals(user, user_name);
    const bool password_ok = constant_time_equals(password, *settings.password);
    const bool accepted = (at(0) == 0x01) & user_ok & password_ok;
    conn.buffer.erase(0, 3 + user.size() + password.size());
    if (!accepted) {
      auto refusing = detail::reply_and_close(conn, bytes({0x01, 0x01}), options);
      co_await std::move(refusing);
      co_return;
    }
    const std::string welcome = bytes({0x01, 0x00});
    if (auto ec = co_await conn.stream->write_all(welcome); ec) {
      co_return;
    }
  }

  // VER CMD RSV ATYP ADDR PORT; the version and reserved bytes are not examined.
  if (!co_await fill(conn, 4)) {
    co_return;
  }
  const std::uint8_t command = at(1);
  std::size_t address_size = 0;
  switch (at(3)) {
    case 0x01:
      address_size = 4;
      break;
    case 0x03:
      if (!co_await fill(conn, 5)) {
        co_return;
      }
      address_size = 1 + at(4);
      break;
    case 0x04:
      address_size = 16;
      break;
    default: {
      auto refusing = detail::reply_and_close(conn, socks_reply(SocksReply::address_type_not_supported), options);
      co_await std::move(refusing);
      co_return;
    }
  }
  if (!co_await fill(conn, 4 + address_size + 2)) {
    co_return;
  }
  const std::string_view address = std::string_view(in).substr(4, address_size);
  std::string host;
  if (at(3) == 0x01) {
    Ipv4Address v4;
    std::copy(address.begin(), address.end(), v4.octets.begin());
    host = IpAddress::from(v4).to_string();
  } else if (at(3) == 0x03) {
    host = utf8::lossy(address.substr(1));
  } else {
    std::array<std::uint8_t, 16> v6{};
    std::copy(address.begin(), address.end(), v6.begin());
    host = IpAddress::v6_from(v6).to_string();
  }
  const auto port = static_cast<std::uint16_t>((at(4 + address_size) << 8U) | at(5 + address_size));
  conn.buffer.erase(0, 4 + address_size + 2);
  if (!limit.disarm()) {
    co_return;
  }
  if (command != 0x01) {
    auto refusing = detail::reply_and_close(conn, socks_reply(SocksReply::command_not_supported), options);
    co_await std::move(refusing);
    co_return;
  }

  auto dialling = dial(std::move(host), port, settings, provider, options);
  auto upstream = co_await std::move(dialling);
  if (!upstream) {
    auto refusing = detail::reply_and_close(conn, socks_reply(reply_for(upstream.error().kind)), options);
    co_await std::move(refusing);
    co_return;
  }
  const std::string granted = socks_reply(SocksReply::succeeded);
  if (auto ec = co_await conn.stream->write_all(granted); ec) {
    co_return;
  }
  connected.emplace(Connected{std::move(*upstream), {}, std::nullopt});
}

// Serves the request of a connection, after the TLS handshake when `tls` is the connection's
// stream.
asio::awaitable<void> negotiate(ClientConn& conn, TlsStream* tls, const ConnectionSettings& settings,
                                const UpstreamProvider& provider, const ServeOptions& options, RequestLimit& limit,
                                std::optional<Connected>& connected) {
  if (tls != nullptr) {
    limit.start();
    if (auto ec = co_await tls->handshake(); ec) {
      co_return;
    }
  } else if (tcp::socket* socket = conn.stream->tcp_socket(); socket != nullptr) {
    // An HTTP head mostly comes with the connection, and then needs no limit.
    const auto first = read_now(conn, socket->native_handle());
    if (first && (!*first || **first == 0)) {
      co_return;
    }
  }
  const bool head_in_hand = !conn.buffer.empty() && static_cast<std::uint8_t>(conn.buffer.front()) != socks_version &&
                            conn.buffer.find("\r\n\r\n") != std::string::npos;
  if (!head_in_hand) {
    limit.start();
  }
  while (conn.buffer.empty()) {
    auto more = co_await read_more(conn);
    if (!more || *more == 0) {
      co_return;
    }
  }
  if (static_cast<std::uint8_t>(conn.buffer.front()) == socks_version) {
    auto serving = serve_socks5(conn, settings, provider, options, limit, connected);
    co_await std::move(serving);
    co_return;
  }
  // Neither SOCKS5 nor HTTP (SOCKS4, TLS, a blank or a control byte first): no head can follow.
  if (!may_begin_request_line(conn.buffer)) {
    if (!limit.disarm()) {
      co_return;
    }
    auto refusing = detail::reply_and_close(conn, not_a_request(), options);
    co_await std::move(refusing);
    co_return;
  }
  // The head is read here, so that the larger frame of its request exists only once it is in.
  auto reading = detail::read_head(conn);
  const detail::HeadRead read = co_await std::move(reading);
  auto serving = serve_http(conn, read, settings, provider, options, limit, connected);
  co_await std::move(serving);
}

// A tunnel relays both ways until both ends are done; an absolute-URI request has its one
// exchange.
asio::awaitable<void> serve_connected(ClientConn& conn, Connected connected, const ServeOptions& options) {
  if (connected.request) {
    auto exchanging = detail::exchange(conn, std::move(connected.upstream), std::move(connected.first_bytes),
                                       std::move(*connected.request), options);
    co_await std::move(exchanging);
    co_return;
  }
  auto relaying = relay_streams(conn, *connected.upstream, std::move(connected.first_bytes), options);
  co_await std::move(relaying);
}

// One connection from its first byte (or its TLS handshake, when `tls` is the connection's
// stream) to its end; the request must be in within `request_limit`.
asio::awaitable<void> serve(ClientConn conn, TlsStream* tls, std::chrono::milliseconds request_limit,
                            ConnectionSettings settings, UpstreamProvider provider,
                            std::shared_ptr<const ServeOptions> options) {
  const auto executor = co_await asio::this_coro::executor;
  RequestLimit limit(executor, *conn.stream, request_limit);
  std::optional<Connected> connected;
  auto opening = negotiate(conn, tls, settings, provider, *options, limit, connected);
  co_await std::move(opening);
  limit.end();
  if (!connected) {
    co_return;
  }
  auto serving = serve_connected(conn, std::move(*connected), *options);
  co_await std::move(serving);
}

}  // namespace

namespace detail {

asio::awaitable<HeadRead> read_head(ClientConn& conn) {
  std::size_t searched = 0;
  for (;;) {
    if (const auto end = conn.buffer.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0); end != std::string::npos) {
      co_return HeadRead{end + 4, {}, false};
    }
    searched = conn.buffer.size();
    if (conn.buffer.size() >= head_limit) {
      co_return HeadRead{0, {}, true};
    }
    auto more = co_await read_more(conn);
    if (!more) {
      co_return HeadRead{0, more.error(), false};
    }
    if (*more == 0) {
      co_return HeadRead{};
    }
  }
}

asio::awaitable<void> reply_and_close(ClientConn& conn, std::string reply, const ServeOptions& options) {
  if (!reply.empty()) {
    if (auto ec = co_await conn.stream->write_all(reply); ec) {
      co_return;
    }
  }
  if (auto ec = co_await conn.stream->shutdown_send(); ec) {
    co_return;
  }
  conn.buffer = std::string();
  const auto executor = co_await asio::this_coro::executor;
  ByteStream& client = *conn.stream;
  const runtime::Expiry limit(executor, options.drain_time, [&client] { client.close(); });
  auto draining = discard_input(conn, options.drain_bytes);
  co_await std::move(draining);
}

}  // namespace detail

asio::awaitable<boost::system::result<std::size_t>> read_more(ClientConn& conn) {
  if (tcp::socket* socket = conn.stream->tcp_socket(); socket != nullptr) {
    // Read first, wait only when nothing is there: no buffer is held while waiting.
    for (;;) {
      if (const auto got = read_now(conn, socket->native_handle())) {
        co_return *got;
      }
      auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, runtime::use_tuple);
      if (ec) {
        co_return ec;
      }
    }
  }
  const std::size_t before = conn.buffer.size();
  conn.buffer.resize(before + read_chunk);
  auto [ec, n] = co_await conn.stream->read_some(std::span<char>(conn.buffer.data() + before, read_chunk));
  conn.buffer.resize(before + (ec ? 0 : n));
  if (ec) {
    co_return ec;
  }
  co_return n;
}

asio::awaitable<boost::system::result<std::string>> read_exact(ClientConn& conn, std::size_t n) {
  while (conn.buffer.size() < n) {
    auto more = co_await read_more(conn);
    if (!more) {
      co_return more.error();
    }
    if (*more == 0) {
      co_return boost::system::error_code(asio::error::eof);
    }
  }
  std::string taken = conn.buffer.substr(0, n);
  conn.buffer.erase(0, n);
  co_return taken;
}

std::string response(std::uint16_t status, std::string_view reason, std::string_view body,
                     std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason).append("\r\n").append(extra_headers);
  out.append("Content-Type: text/plain\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

// None is a coroutine of its own: the connection's one frame is `serve`'s, which takes the
// arguments over.
asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, ConnectionSettings settings,
                                   UpstreamProvider provider, std::shared_ptr<const ServeOptions> options) {
  const auto limit = options->request_limit.value_or(local_request_limit);
  return serve(ClientConn{std::move(stream), {}}, nullptr, limit, std::move(settings), std::move(provider),
               std::move(options));
}

asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, ConnectionSettings settings,
                                   UpstreamProvider provider, ServeOptions options) {
  return serve_client(std::move(stream), std::move(settings), std::move(provider),
                      std::make_shared<const ServeOptions>(std::move(options)));
}

asio::awaitable<void> serve_client(std::unique_ptr<ByteStream> stream, TlsAcceptor acceptor,
                                   ConnectionSettings settings, UpstreamProvider provider, ServeOptions options) {
  auto tls = std::make_unique<TlsStream>(std::move(stream), acceptor);
  TlsStream* secured = tls.get();
  const auto limit = options.request_limit.value_or(relayed_request_limit);
  return serve(ClientConn{std::move(tls), {}}, secured, limit, std::move(settings), std::move(provider),
               std::make_shared<const ServeOptions>(std::move(options)));
}

}  // namespace lanternquill::proxy
