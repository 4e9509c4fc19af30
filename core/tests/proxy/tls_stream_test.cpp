#include "forward.hpp"
#include "proxy/detail/tls_stream.hpp"
#include "runtime/runtime.hpp"
#include "sockets.hpp"
#include "support/run_async.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using proxy::TlsStream;
using testing::TlsClient;

const std::string host = "phone1.tunnel.test";

// Reads until `n` bytes arrived, the end, or an error.
asio::awaitable<std::pair<error_code, std::string>> server_read(TlsStream& stream, std::size_t n = SIZE_MAX) {
  std::string out;
  std::string buffer(16384, '\0');
  while (out.size() < n) {
    auto [ec, got] = co_await stream.read_some(std::span<char>(buffer.data(), std::min(buffer.size(), n - out.size())));
    if (ec || got == 0) {
      co_return std::pair{ec, out};
    }
    out.append(buffer, 0, got);
  }
  co_return std::pair{error_code(), out};
}

asio::awaitable<std::pair<error_code, std::string>> client_read(TlsClient& client, std::size_t n = SIZE_MAX) {
  std::string out;
  std::string buffer(16384, '\0');
  while (out.size() < n) {
    auto [ec, got] =
        co_await client.async_read_some(asio::buffer(buffer.data(), std::min(buffer.size(), n - out.size())), runtime::use_tuple);
    out.append(buffer, 0, got);
    if (ec) {
      co_return std::pair{ec, out};
    }
  }
  co_return std::pair{error_code(), out};
}

// Writes `bytes` in pieces; under TLS 1.3 every fourth piece is preceded by a key update that
// asks the server for one in return, which the server makes while it may be writing itself.
asio::awaitable<error_code> client_write(TlsClient& client, const std::string& bytes, bool key_updates) {
  constexpr std::size_t piece = 65536;
  for (std::size_t at = 0, count = 0; at < bytes.size(); at += piece, ++count) {
    if (key_updates && count % 4 == 3) {
      SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED);
    }
    const std::string_view part = std::string_view(bytes).substr(at, piece);
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(part.data(), part.size()), runtime::use_tuple);
    if (ec) {
      co_return ec;
    }
  }
  co_return error_code();
}

// A client's close_notify without waiting for the server's: Asio's shutdown sends it and then
// waits for the peer's, so it is cancelled once the server has read the end.
asio::awaitable<std::pair<error_code, std::string>> client_close_notify(TlsClient& client, TlsStream& server) {
  auto racing = client.async_shutdown(runtime::use_tuple) || server_read(server);
  auto ended = co_await std::move(racing);
  if (ended.index() != 1) {
    co_return std::pair{error_code(asio::error::fault), std::string("the client's shutdown ended first")};
  }
  co_return std::get<1>(std::move(ended));
}

struct Connection {
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsClient> client;
  runtime::AbortOnDrop forwarded;  // with a pipe under the server: the pipe's other end to TCP
};

// Holds the server's transport writes while closed (the first one; a write that comes while
// another is in progress passes, and is noted as an overlap, which must never happen).
struct Gate {
  runtime::Watch<bool> open{true};
  std::atomic<int> inside{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> overlapped{false};
};

class GatedStream final : public ByteStream {
 public:
  GatedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<char> into) override {
    return inner_->read_some(into);
  }
  asio::awaitable<error_code> write_all(std::string_view bytes) override {
    if (gate_->inside.fetch_add(1) > 0) {
      gate_->overlapped = true;
    } else {
      for (auto seen = gate_->open.version(); !*gate_->open.get();) {
        gate_->holding = true;
        auto changed = co_await gate_->open.changed(seen);
        seen = changed.second;
      }
      gate_->holding = false;
    }
    const error_code ec = co_await inner_->write_all(bytes);
    gate_->inside.fetch_sub(1);
    co_return ec;
  }
  asio::awaitable<error_code> shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<Gate> gate_;
};

struct ConnectionSetup {
  int max_version = TLS1_3_VERSION;
  std::string expected_host = host;
  const testing::TestCa* trusted = nullptr;
  std::size_t pipe_capacity = 0;  // the server's transport is a pipe, forwarded to TCP
  std::shared_ptr<Gate> gate;     // the server's transport writes pass this gate
};

class TlsStreamTest : public ::testing::Test {
 protected:
  // A TCP pair: our TLS stream on the server side, Asio's TLS client on the other.
  Connection connect(const ConnectionSetup& setup = {}) {
    auto [client_socket, server_socket] = testing::tcp_pair(runtime_.executor());
    const testing::TestCa& trusted = setup.trusted != nullptr ? *setup.trusted : ca_;
    contexts_.push_back(std::make_unique<ssl::context>(testing::client_context(trusted.certificate_pem(), setup.max_version)));
    Connection connection;
    std::unique_ptr<ByteStream> transport = std::make_unique<TcpStream>(std::move(server_socket));
    if (setup.pipe_capacity > 0) {
      auto [server_side, relay_side] = runtime::make_pipe(setup.pipe_capacity);
      connection.forwarded =
          runtime::spawn(runtime_.executor(), testing::forward(std::move(transport), std::move(relay_side)));
      transport = std::make_unique<PipeStream>(std::move(server_side));
    }
    if (setup.gate) {
      transport = std::make_unique<GatedStream>(std::move(transport), setup.gate);
    }
    connection.server = std::make_unique<TlsStream>(std::move(transport), acceptor_);
    connection.client = std::make_unique<TlsClient>(std::move(client_socket), *contexts_.back());
    testing::expect_host(*connection.client, setup.expected_host);
    return connection;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_async(runtime_, std::move(task), std::chrono::seconds(60));
  }

  static asio::awaitable<std::tuple<error_code, error_code>> handshake(Connection& c) {
    auto both = c.server->handshake() && c.client->async_handshake(ssl::stream_base::client, runtime::use_tuple);
    auto [server, client] = co_await std::move(both);
    co_return std::tuple{server, std::get<0>(client)};
  }

  runtime::Runtime runtime_{2};
  testing::TestCa ca_;
  proxy::TlsAcceptor acceptor_ = testing::test_acceptor(ca_.issue({host, "*.tunnel.test"}));
  std::vector<std::unique_ptr<ssl::context>> contexts_;
};

// A TLS version, and the capacity of a pipe under the server (0: TCP itself). A small pipe
// makes every transport write wait, so a read's records meet a write under way.
using Transfer = std::tuple<int, std::size_t>;

class TlsVersionTest : public TlsStreamTest, public ::testing::WithParamInterface<Transfer> {};

TEST_P(TlsVersionTest, CarriesLargeTransfersBothWaysAtOnce) {
  const auto [version, capacity] = GetParam();
  ConnectionSetup setup;
  setup.max_version = version;
  setup.pipe_capacity = capacity;
  Connection connection = connect(setup);
  const std::string upload = testing::pattern(3 << 20, 1);
  const std::string download = testing::pattern(3 << 20, 2);
  auto exchange = [](Connection& c, const std::string& up, const std::string& down) -> asio::awaitable<void> {
    auto [server_ec, client_ec] = co_await handshake(c);
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_FALSE(client_ec) << client_ec.message();
    const bool tls13 = SSL_version(c.client->native_handle()) == TLS1_3_VERSION;
    // Each side reads and writes at once; the server's reads meet the client's key updates.
    auto all = c.server->write_all(down) && server_read(*c.server, up.size()) && client_write(*c.client, up, tls13) &&
               client_read(*c.client, down.size());
    auto [written, read, sent, received] = co_await std::move(all);
    EXPECT_FALSE(written);
    EXPECT_FALSE(sent);
    EXPECT_FALSE(read.first);
    EXPECT_FALSE(received.first);
    EXPECT_TRUE(read.second == up);
    EXPECT_TRUE(received.second == down);
  };
  run(exchange(connection, upload, download));
  EXPECT_EQ(SSL_version(connection.client->native_handle()), version);
}

std::string transfer_name(const ::testing::TestParamInfo<Transfer>& transfer) {
  const auto [version, capacity] = transfer.param;
  return std::string(version == TLS1_3_VERSION ? "Tls13" : "Tls12") +
         (capacity == 0 ? "OverTcp" : "OverAPipeOf" + std::to_string(capacity));
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Combine(::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                                            ::testing::Values(std::size_t{0}, std::size_t{1000})),
                         transfer_name);

TEST_F(TlsStreamTest, TheServersShutdownIsOneWay) {
  Connection connection = connect();
  auto exchange = [](Connection& c) -> asio::awaitable<void> {
    co_await handshake(c);
    EXPECT_FALSE(co_await c.server->write_all("from the server"));
    EXPECT_FALSE(co_await c.server->shutdown_send());
    // The client reads the bytes, then close_notify as the end, then the end of TCP itself.
    auto [ec, got] = co_await client_read(*c.client);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "from the server");
    char byte = 0;
    auto [tcp_ec, n] = co_await c.client->next_layer().async_read_some(asio::buffer(&byte, 1), runtime::use_tuple);
    EXPECT_EQ(tcp_ec, asio::error::eof);
    // The other direction goes on.
    const std::string late = testing::pattern(200000);
    auto [write_ec, written] = co_await asio::async_write(*c.client, asio::buffer(late), runtime::use_tuple);
    EXPECT_FALSE(write_ec);
    auto [read_ec, read] = co_await server_read(*c.server, late.size());
    EXPECT_FALSE(read_ec);
    EXPECT_TRUE(read == late);
    EXPECT_EQ(co_await c.server->write_all("more"), asio::error::shut_down);
    // The client's close_notify is the server's end of the stream.
    auto [shutdown_ec] = co_await c.client->async_shutdown(runtime::use_tuple);
    EXPECT_FALSE(shutdown_ec);
    auto [end_ec, rest] = co_await server_read(*c.server);
    EXPECT_FALSE(end_ec);
    EXPECT_EQ(rest, "");
  };
  run(exchange(connection));
}

TEST_F(TlsStreamTest, TheClientsCloseNotifyEndsOnlyItsDirection) {
  Connection connection = connect();
  auto exchange = [](Connection& c) -> asio::awaitable<void> {
    co_await handshake(c);
    const std::string hello = "hello";
    co_await asio::async_write(*c.client, asio::buffer(hello), runtime::use_tuple);
    auto [ec, got] = co_await client_close_notify(*c.client, *c.server);
    EXPECT_FALSE(ec) << got;
    EXPECT_EQ(got, "hello");
    auto [again_ec, again] = co_await server_read(*c.server);
    EXPECT_FALSE(again_ec);
    EXPECT_EQ(again, "");
    // The server still writes, and its own close_notify ends the client's reading.
    const std::string reply = testing::pattern(500000);
    EXPECT_FALSE(co_await c.server->write_all(reply));
    EXPECT_FALSE(co_await c.server->shutdown_send());
    auto [read_ec, read] = co_await client_read(*c.client);
    EXPECT_EQ(read_ec, asio::error::eof);
    EXPECT_TRUE(read == reply);
  };
  run(exchange(connection));
}

TEST_F(TlsStreamTest, AnEndWithoutCloseNotifyIsATruncation) {
  Connection connection = connect();
  auto exchange = [](Connection& c) -> asio::awaitable<void> {
    co_await handshake(c);
    const std::string partial = "partial";
    co_await asio::async_write(*c.client, asio::buffer(partial), runtime::use_tuple);
    c.client->next_layer().shutdown(tcp::socket::shutdown_send);
    auto [ec, got] = co_await server_read(*c.server);
    EXPECT_EQ(ec, ssl::error::stream_truncated) << ec.message();
    EXPECT_EQ(got, "partial");
    // Lasting: the next read says the same.
    auto [again, nothing] = co_await server_read(*c.server);
    EXPECT_EQ(again, ssl::error::stream_truncated);
    // Writing is another direction and still works.
    EXPECT_FALSE(co_await c.server->write_all("still"));
    auto [read_ec, read] = co_await client_read(*c.client, 5);
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(read, "still");
  };
  run(exchange(connection));
}

TEST_F(TlsStreamTest, RecordsWithoutApplicationBytesArePassedOver) {
  Connection connection = connect();
  auto exchange = [](Connection& c) -> asio::awaitable<void> {
    co_await handshake(c);
    // A key update asking for one back, then data: the first read gives the data, and the
    // server's key update reaches the client before its reply.
    SSL_key_update(c.client->native_handle(), SSL_KEY_UPDATE_REQUESTED);
    const std::string after = "after the update";
    co_await asio::async_write(*c.client, asio::buffer(after), runtime::use_tuple);
    std::string buffer(100, '\0');
    auto [ec, n] = co_await c.server->read_some(std::span<char>(buffer.data(), buffer.size()));
    EXPECT_FALSE(ec);
    EXPECT_EQ(buffer.substr(0, n), after);
    EXPECT_FALSE(co_await c.server->write_all("reply"));
    auto [read_ec, read] = co_await client_read(*c.client, 5);
    EXPECT_FALSE(read_ec) << read_ec.message();
    EXPECT_EQ(read, "reply");
  };
  run(exchange(connection));
}

TEST_F(TlsStreamTest, RecordsMadeWhileReadingWaitForAWriteUnderWay) {
  auto shared_gate = std::make_shared<Gate>();
  ConnectionSetup setup;
  setup.gate = shared_gate;
  Connection connection = connect(setup);
  const std::string written_data = testing::pattern(100000);
  auto exchange = [](Connection& c, Gate& gate, const std::string& data) -> asio::awaitable<void> {
    co_await handshake(c);
    gate.open.publish(false);
    // The server's write holds the transport; meanwhile its read meets a forged record and
    // makes an alert, which must not be written beside the held write.
    auto reader = [](Connection& conn, Gate& held) -> asio::awaitable<error_code> {
      while (!held.holding) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      // An application data record of 32 bytes that no key made.
      const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x55');
      co_await asio::async_write(conn.client->next_layer(), asio::buffer(forged), runtime::use_tuple);
      std::string buffer(100, '\0');
      auto [ec, n] = co_await conn.server->read_some(std::span<char>(buffer.data(), buffer.size()));
      EXPECT_FALSE(held.overlapped);
      held.open.publish(true);
      co_return ec;
    };
    auto both = c.server->write_all(data) && reader(c, gate);
    auto [written, read] = co_await std::move(both);
    EXPECT_TRUE(read);
    EXPECT_TRUE(written);  // the failure ends the write after the records it had made
    // The client gets the records of the write first, then the alert.
    auto [ec, got] = co_await client_read(*c.client);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::eof);
    EXPECT_GT(got.size(), 0U);
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
  };
  run(exchange(connection, *shared_gate, written_data));
  EXPECT_FALSE(shared_gate->overlapped);
}

TEST_F(TlsStreamTest, AFailedHandshakeIsAnErrorAndTheStreamStaysFailed) {
  testing::TestCa stranger("Some Other CA");
  struct Case {
    const char* name;
    std::string garbage;  // sent instead of a handshake when not empty
    std::string host;
    const testing::TestCa* trusted;
    bool close_at_once;
  };
  const std::vector<Case> cases = {
      {"plain HTTP instead of TLS", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", host, nullptr, false},
      {"a client that closes at once", "", host, nullptr, true},
      {"a client that trusts another CA", "", host, &stranger, false},
      {"a client that expects another name", "", "phone1.elsewhere.test", nullptr, false},
  };
  for (const auto& tried : cases) {
    SCOPED_TRACE(tried.name);
    ConnectionSetup setup;
    setup.expected_host = tried.host;
    setup.trusted = tried.trusted;
    Connection connection = connect(setup);
    auto attempt = [](Connection& c, const Case& each) -> asio::awaitable<error_code> {
      if (!each.garbage.empty() || each.close_at_once) {
        if (!each.garbage.empty()) {
          co_await asio::async_write(c.client->next_layer(), asio::buffer(each.garbage), runtime::use_tuple);
        }
        c.client->next_layer().shutdown(tcp::socket::shutdown_send);
        co_return co_await c.server->handshake();
      }
      auto [server_ec, client_ec] = co_await handshake(c);
      EXPECT_TRUE(client_ec);
      co_return server_ec;
    };
    const error_code failed = run(attempt(connection, tried));
    EXPECT_TRUE(failed);
    auto after = [](Connection& c) -> asio::awaitable<std::pair<error_code, error_code>> {
      auto [read_ec, read] = co_await server_read(*c.server);
      co_return std::pair{read_ec, co_await c.server->write_all("x")};
    };
    auto [read_ec, write_ec] = run(after(connection));
    EXPECT_TRUE(read_ec);
    EXPECT_TRUE(write_ec);
  }
}

TEST_F(TlsStreamTest, AnEmptyAcceptorFailsTheHandshake) {
  auto [client_socket, server_socket] = testing::tcp_pair(runtime_.executor());
  TlsStream server(std::make_unique<TcpStream>(std::move(server_socket)), proxy::TlsAcceptor());
  EXPECT_TRUE(run(server.handshake()));
}

}  // namespace
}  // namespace lanternquill::proxy
