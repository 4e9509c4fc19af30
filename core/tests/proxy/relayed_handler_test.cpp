// The relayed form of the handler: a TLS client reaches it through a loopback TCP connection
// whose bytes are forwarded into the connection's pipe.
#include "forward.hpp"
#include "loopback_dial.hpp"
#include "proxy/handler.hpp"
#include "runtime/runtime.hpp"
#include "sockets.hpp"
#include "support/run_async.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_client.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using testing::TlsClient;

// The TLS client checks the server's certificate against this name, which the fixture's
// "*.tunnel.test" certificate covers by its wildcard.
const std::string host = "phone1.tunnel.test";
const std::string password = "abcdefghijklmnopqrstuvwx";  // 24 characters, as derived ones are
const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The exact 407 reply that each refused HTTP case must read; its Content-Length of 46 is the
// length of the one-line body, counted with its trailing newline.
const std::string wrong_password =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"lanternquill\"\r\n"
    "Content-Type: text/plain\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
    "lanternquill: wrong or missing proxy password\n";

// Each int is truncated to one char, so values 0 to 255 map to single bytes (0xFF becomes byte
// 255); for example, b({5, 1, 2}) yields three bytes.
std::string b(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// EVP_EncodeBlock emits padded Base64 of 4 * ceil(n / 3) characters, and the string is sized to
// that exactly; "lanternquill:" plus the 24-character password is 37 bytes, giving (37 + 2) / 3 =
// 13 groups, or 52 characters.
std::string basic(const std::string& user, const std::string& secret) {
  const std::string plain = user + ":" + secret;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<int>(plain.size()));
  return "Proxy-Authorization: Basic " + out + "\r\n";
}

// `auth` must be empty or a complete header line ending in CRLF, because the final CRLF here is
// the blank line that ends the head.
std::string connect_head(const std::string& target, const std::string& auth) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + auth + "\r\n";
}

// Sends the greeting offering only method 2 (username/password), then the subnegotiation (version
// 1, name length 12, name, secret length, secret) in one write, before any reply; lengths are
// single bytes.
std::string socks_auth(const std::string& secret) {
  return b({5, 1, 2}) + b({1, 12}) + "lanternquill" + b({static_cast<int>(secret.size())}) + secret;
}

// The port goes big-endian into two bytes, so 443 becomes 1, 187 and 80 becomes 0, 80.
std::string socks_ipv4(int a, int b1, int c, int d, int port) {
  return b({5, 1, 0, 1, a, b1, c, d, port >> 8, port & 0xFF});
}

// A reply with address type 1 and an all-zero bound address and port; code 0 grants the request,
// and 2 is the refusal the private-destination cases expect.
std::string socks_reply(int code) { return b({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// The fixture and the dialer coroutine both reach this log, possibly from different runtime
// threads, so `calls` and `delay` are read and written only under `mutex`.
struct DialLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint16_t>> calls;
  std::chrono::milliseconds delay{0};  // how long each dial takes
};

// Every destination is the origin on loopback, which the relayed settings would refuse.
asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>, UpstreamError>> dial_origin(
    std::shared_ptr<DialLog> log, std::uint16_t origin, std::string host_name, std::uint16_t port) {
  // The delay is copied while the lock is held, so the sleep below runs without holding the mutex.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(log->mutex);
    log->calls.emplace_back(std::move(host_name), port);
    delay = log->delay;
  }
  // Only TheLimitEndsWithTheRequest sets a delay (1500 ms), which makes the dial outlast the
  // request limit.
  if (delay.count() > 0) {
    co_await runtime::sleep_for(delay);
  }
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // The requested host and port are only logged; every connection goes to the origin's loopback
  // port.
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), origin), runtime::use_tuple);
  if (ec) {
    co_return UpstreamError{UpstreamError::Unreachable, ec.message()};
  }
  co_return std::make_unique<TcpStream>(std::move(socket));
}

// An origin that answers "ping\n" with "pong\n" once, then closes.
class PingOrigin {
 public:
  // Polling in 20 ms steps lets the destructor's stop_ end the thread even when no connection ever
  // arrives, as in the refused cases; at most one connection is served.
  PingOrigin()
      : thread_([this] {
          while (!stop_) {
            pollfd ready{listener_.fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) {
              continue;
            }
            const int fd = listener_.accept();
            // With a limit of 5, receive stops after exactly "ping\n", or earlier if the peer
            // closes.
            if (testing::receive(fd, 5) == "ping\n") {
              testing::send_all(fd, "pong\n");
            }
            ::close(fd);
            return;
          }
        }) {}
  PingOrigin(const PingOrigin&) = delete;
  PingOrigin& operator=(const PingOrigin&) = delete;
  ~PingOrigin() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return listener_.port; }

 private:
  // Declared before thread_ so the listener is bound, and stop_ is set, before the thread starts
  // using them.
  testing::TestListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Members are destroyed in reverse order, so the client goes first, then the forwarding task, then
// the handler's task.
struct Relayed {
  runtime::AbortOnDrop served;     // the handler's task
  runtime::AbortOnDrop forwarded;  // the front connection into the pipe
  std::unique_ptr<TlsClient> client;
};

// What a client saw: everything it read until the connection ended, and how it ended.
struct Seen {
  std::string bytes;
  error_code end;
};

asio::awaitable<Seen> read_to_end(TlsClient& client) {
  Seen seen;
  std::string buffer(16384, '\0');
  for (;;) {
    // Bytes are appended before the error check, so any bytes delivered together with an error are
    // kept; the loop ends only on an error, including eof, which becomes `end`.
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), runtime::use_tuple);
    seen.bytes.append(buffer, 0, n);
    if (ec) {
      seen.end = ec;
      co_return seen;
    }
  }
}

// A TLS handshake, then each message written after the previous one was answered by exactly
// `replies[i]` bytes (when given), then everything until the end.
asio::awaitable<Seen> converse(TlsClient& client, std::vector<std::string> messages, std::vector<std::size_t> replies,
                               std::chrono::milliseconds pause_before_last = {}) {
  Seen seen;
  auto [handshake_ec] = co_await client.async_handshake(ssl::stream_base::client, runtime::use_tuple);
  if (handshake_ec) {
    seen.end = handshake_ec;
    co_return seen;
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The pause applies only before the last message; TheLimitEndsWithTheRequest uses it to hold
    // the tunnel open past the request limit.
    if (i + 1 == messages.size() && pause_before_last.count() > 0) {
      co_await runtime::sleep_for(pause_before_last);
    }
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(messages[i]), runtime::use_tuple);
    if (ec) {
      seen.end = ec;
      co_return seen;
    }
    // async_read waits for exactly the expected reply length, so the next message is never sent
    // before the grant arrives; messages past replies.size() are sent without waiting.
    if (i < replies.size() && replies[i] > 0) {
      std::string reply(replies[i], '\0');
      auto [read_ec, got] = co_await asio::async_read(client, asio::buffer(reply), runtime::use_tuple);
      seen.bytes.append(reply, 0, got);
      if (read_ec) {
        seen.end = read_ec;
        co_return seen;
      }
    }
  }
  Seen rest = co_await read_to_end(client);
  seen.bytes += rest.bytes;
  seen.end = rest.end;
  co_return seen;
}

class RelayedHandlerTest : public ::testing::Test {
 protected:
  // A relayed connection as the bridge makes one: the phone's password, private destinations
  // refused. With an origin, every dial reaches it instead of the destination asked for.
  Relayed open(ServeOptions options = {}, const PingOrigin* origin = nullptr) {
    options.dial = testing::loopback_dial();
    if (origin != nullptr) {
      // The lambda captures the shared log and the origin's port by value, not the origin itself.
      options.dialer = [log = log_, port = origin->port()](std::string host_name, std::uint16_t p) {
        return dial_origin(log, port, std::move(host_name), p);
      };
    }
    // Bytes flow from the TLS client to front_socket over TCP, then through forward into
    // relay_side, and out of proxy_side to the handler.
    auto [proxy_side, relay_side] = runtime::make_pipe();
    Relayed relayed;
    UpstreamProvider provider = [] { return Upstream{"Phone", std::string("lo"), std::nullopt, "advice"}; };
    // The handler starts before the client exists; it waits on the pipe until forwarded bytes
    // arrive.
    relayed.served = runtime::spawn(runtime_.executor(),
                                    proxy::serve_client(std::make_unique<PipeStream>(std::move(proxy_side)), acceptor_,
                                                        ConnectionSettings{password, true}, provider, options));
    auto [client_socket, front_socket] = testing::tcp_pair(runtime_.executor());
    relayed.forwarded =
        runtime::spawn(runtime_.executor(), testing::forward(std::make_unique<TcpStream>(std::move(front_socket)), std::move(relay_side)));
    relayed.client = std::make_unique<TlsClient>(std::move(client_socket), context_);
    testing::expect_host(*relayed.client, host);
    return relayed;
  }

  Seen run(asio::awaitable<Seen> task) { return testing::run_async(runtime_, std::move(task), 60s); }

  std::size_t dials() {
    std::lock_guard lock(log_->mutex);
    return log_->calls.size();
  }

  // The handler's task ends by itself.
  static bool ends(const Relayed& relayed) {
    // Up to 1000 checks 10 ms apart, so roughly ten seconds before the task is reported as still
    // running.
    for (int i = 0; i < 1000 && !relayed.served.finished(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return relayed.served.finished();
  }

  // The handler's task ends once the client went away (it reads what a client sends after a
  // refusal for a while, so that the client sees the reply).
  static bool ends_after_close(const Relayed& relayed) {
    // Closes the raw TCP socket without any TLS shutdown.
    relayed.client->next_layer().close();
    return ends(relayed);
  }

  runtime::Runtime runtime_{2};
  testing::TestCa ca_;
  proxy::TlsAcceptor acceptor_ = testing::test_acceptor(ca_.issue({"*.tunnel.test"}));
  ssl::context context_ = testing::client_context(ca_.certificate_pem());
  // One log serves every open() in a test, so counts accumulate across cases.
  std::shared_ptr<DialLog> log_ = std::make_shared<DialLog>();
};

TEST_F(RelayedHandlerTest, TheRightPasswordReachesTheDestination) {
  struct Case {
    const char* name;
    std::string request;
    std::string granted;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", connect_head("origin.example:443", basic("lanternquill", password)), established},
      {"SOCKS5", socks_auth(password) + b({5, 1, 0, 3, 14}) + "origin.example" + b({1, 187}),
       b({5, 2, 1, 0}) + socks_reply(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingOrigin origin;
    Relayed relayed = open({}, &origin);
    // Only the request waits for its grant; "pong\n" and the end are collected by read_to_end.
    Seen seen = run(converse(*relayed.client, {c.request, "ping\n"}, {c.granted.size()}));
    EXPECT_EQ(seen.bytes, c.granted + "pong\n");
    // The origin's close reached the client as close_notify.
    EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
    EXPECT_TRUE(ends_after_close(relayed));
  }
  std::lock_guard lock(log_->mutex);
  // Each of the two cases dials exactly once.
  ASSERT_EQ(log_->calls.size(), 2U);
  EXPECT_EQ(log_->calls[0], (std::pair<std::string, std::uint16_t>{"origin.example", 443}));
  EXPECT_EQ(log_->calls[1], (std::pair<std::string, std::uint16_t>{"origin.example", 443}));
}

TEST_F(RelayedHandlerTest, AWrongOrMissingPasswordIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"HTTP without credentials", connect_head("origin.example:443", ""), wrong_password},
      {"HTTP with a wrong password", connect_head("origin.example:443", basic("lanternquill", "abcdefghijklmnopqrstuvwy")),
       wrong_password},
      {"HTTP with another user", connect_head("origin.example:443", basic("someone", password)), wrong_password},
      {"an absolute-URI request without credentials", "GET http://origin.example/ HTTP/1.1\r\nHost: origin.example\r\n\r\n",
       wrong_password},
      {"SOCKS5 with a wrong password", socks_auth("wrong"), b({5, 2, 1, 1})},
      {"SOCKS5 without authentication", b({5, 1, 0}), b({5, 0xFF})},
  };
  // One origin shared by all cases; no case may reach it, which the final dial count of zero
  // checks.
  PingOrigin unused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed relayed = open({}, &unused);
    Seen seen = run(converse(*relayed.client, {c.request}, {}));
    EXPECT_EQ(seen.bytes, c.reply);
    EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
    EXPECT_TRUE(ends_after_close(relayed));
  }
  EXPECT_EQ(dials(), 0U);
}

TEST_F(RelayedHandlerTest, PrivateDestinationsAreRefused) {
  // The real dial, through the loopback interface: the address filter refuses before any
  // connection is tried.
  const std::string body = "lanternquill: 127.0.0.1 is a private or local address\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", connect_head("127.0.0.1:80", basic("lanternquill", password)),
       proxy::response(502, "Bad Gateway", body)},
      {"SOCKS5 loopback", socks_auth(password) + socks_ipv4(127, 0, 0, 1, 80), b({5, 2, 1, 0}) + socks_reply(2)},
      {"SOCKS5 private network", socks_auth(password) + socks_ipv4(10, 1, 2, 3, 443), b({5, 2, 1, 0}) + socks_reply(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No origin is given, so no test dialer is installed here, and the address filter must refuse
    // on its own.
    Relayed relayed = open();
    Seen seen = run(converse(*relayed.client, {c.request}, {}));
    EXPECT_EQ(seen.bytes, c.reply);
    EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
    EXPECT_TRUE(ends_after_close(relayed));
  }
}

TEST_F(RelayedHandlerTest, AFailedHandshakeEndsTheConnection) {
  Relayed relayed = open();
  auto speak_garbage = [](TlsClient& client) -> asio::awaitable<Seen> {
    const std::string garbage = "CONNECT origin.example:443 HTTP/1.1\r\n\r\n";
    // Plaintext goes to the TCP layer, bypassing TLS, so the server's handshake meets non-TLS
    // bytes.
    co_await asio::async_write(client.next_layer(), asio::buffer(garbage), runtime::use_tuple);
    Seen seen;
    std::string buffer(4096, '\0');
    for (;;) {
      auto [ec, n] = co_await client.next_layer().async_read_some(asio::buffer(buffer), runtime::use_tuple);
      seen.bytes.append(buffer, 0, n);
      if (ec) {
        seen.end = ec;
        co_return seen;
      }
    }
  };
  Seen seen = run(speak_garbage(*relayed.client));
  // At most a TLS alert, never a proxy reply; then the end.
  EXPECT_EQ(seen.bytes.find("HTTP"), std::string::npos);
  EXPECT_EQ(seen.end, asio::error::eof);
  // The handler must end by itself here, without the client closing first.
  EXPECT_TRUE(ends(relayed));
}

TEST_F(RelayedHandlerTest, AHandshakeAndRequestThatTakeTooLongAreEnded) {
  ServeOptions options;
  // 200 ms covers both the TLS handshake and the request head.
  options.request_limit = 200ms;
  struct Case {
    const char* name;
    bool handshake;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"no handshake at all", false, {}},
      {"half an HTTP head", true, {"CONNECT origin.example:443 HTTP/1.1\r\n"}},
      {"SOCKS5 authenticated, no request", true, {socks_auth(password)}},
      {"half a SOCKS5 request", true, {socks_auth(password) + b({5, 1, 0, 3, 14}) + "origin"}},
  };
  PingOrigin unused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed relayed = open(options, &unused);
    Seen seen;
    if (c.handshake) {
      seen = run(converse(*relayed.client, c.messages, {}));
      // The connection was dropped, not closed with close_notify.
      EXPECT_EQ(seen.end, ssl::error::stream_truncated) << seen.end.message();
    } else {
      auto wait_for_end = [](TlsClient& client) -> asio::awaitable<Seen> {
        char byte = 0;
        // A one-byte read at the TCP level: eof with nothing read means the handler closed without
        // sending even a TLS alert.
        auto [ec, n] = co_await client.next_layer().async_read_some(asio::buffer(&byte, 1), runtime::use_tuple);
        co_return Seen{std::string(n, byte), ec};
      };
      seen = run(wait_for_end(*relayed.client));
      EXPECT_EQ(seen.bytes, "");
      EXPECT_EQ(seen.end, asio::error::eof);
    }
    EXPECT_TRUE(ends(relayed));
  }
  // Every case ends before a complete request, so nothing is dialed.
  EXPECT_EQ(dials(), 0U);
}

TEST_F(RelayedHandlerTest, TheLimitEndsWithTheRequest) {
  // Neither the dial (ours, with limits of its own) nor the tunnel counts.
  ServeOptions options;
  // The 1 s limit is shorter than both the 1500 ms dial delay and the 1500 ms pause before
  // "ping\n", so the request would be ended if either one counted toward the limit.
  options.request_limit = 1s;
  log_->delay = 1500ms;
  PingOrigin origin;
  Relayed relayed = open(options, &origin);
  const std::string request = connect_head("origin.example:443", basic("lanternquill", password));
  Seen seen = run(converse(*relayed.client, {request, "ping\n"}, {established.size()}, 1500ms));
  EXPECT_EQ(seen.bytes, established + "pong\n");
  EXPECT_EQ(seen.end, asio::error::eof);
}

}  // namespace
}  // namespace lanternquill::proxy
