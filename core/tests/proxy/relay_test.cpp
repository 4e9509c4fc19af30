#include "proxy/handler.hpp"
#include "loopback_dial.hpp"
#include "runtime/runtime.hpp"
#include "sockets.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace lanternquill::proxy {
namespace {

using namespace std::chrono_literals;
using testing::TestListener;

// A TCP stream that does not show its socket: the relay then takes its copy loop for streams
// of any kind.
class OpaqueStream final : public ByteStream {
 public:
  explicit OpaqueStream(std::unique_ptr<TcpStream> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    return inner_->read_some(into);
  }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override {
    return inner_->write_all(bytes);
  }
  boost::asio::awaitable<boost::system::error_code> shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<TcpStream> inner_;
};

enum class Mode { splice, copy, generic };

const char* name(Mode mode) {
  switch (mode) {
    case Mode::splice:
      return "splice";
    case Mode::copy:
      return "copy";
    case Mode::generic:
      return "generic";
  }
  return "";
}

class RelayTest : public ::testing::TestWithParam<Mode> {
 protected:
  // What a test may change of one connection: the handler's options and the client's stream.
  using Adjust = std::function<void(ServeOptions&, std::unique_ptr<ByteStream>&)>;

  // A client connection served by the handler in the mode under test; returns the client's end.
  // The connection is served on `worker` (by default the next one).
  int connect_client(std::optional<boost::asio::any_io_executor> worker = std::nullopt, const Adjust& adjust = {}) {
    const auto executor = worker ? *worker : runtime_.executor();
    const int client = testing::connect_to(front_.port);
    const int accepted = front_.accept();
    boost::asio::ip::tcp::socket socket(executor, boost::asio::ip::tcp::v4(), accepted);
    auto tcp = std::make_unique<TcpStream>(std::move(socket));
    std::unique_ptr<ByteStream> stream;
    if (GetParam() == Mode::generic) {
      stream = std::make_unique<OpaqueStream>(std::move(tcp));
    } else {
      stream = std::move(tcp);
    }
    ServeOptions options;
    options.dial = testing::loopback_dial();
    options.splice = GetParam() == Mode::splice;
    if (adjust) {
      adjust(options, stream);
    }
    UpstreamProvider provider = [] { return Upstream{"Phone", std::string("lo"), std::nullopt, ""}; };
    tasks_.push_back(
        runtime::spawn(executor, proxy::serve_client(std::move(stream), ConnectionSettings{}, provider, options)));
    return client;
  }

  static std::string connect_request(std::uint16_t port) {
    return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
  }

  runtime::Runtime runtime_{4};
  TestListener front_;
  std::vector<runtime::AbortOnDrop> tasks_;
};

const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST_P(RelayTest, AClientThatHalfClosesStillReceivesTheWholeResponse) {
  TestListener origin;
  const std::string response = testing::pattern(4 << 20, 7);
  std::string request_seen;
  std::thread server([&] {
    const int fd = origin.accept();
    request_seen = testing::receive(fd);  // up to the client's end
    testing::send_all(fd, response);
    ::close(fd);
  });
  const int client = connect_client();
  ASSERT_TRUE(testing::send_all(client, connect_request(origin.port) + "request bytes"));
  ::shutdown(client, SHUT_WR);
  const std::string received = testing::receive(client);
  server.join();
  EXPECT_EQ(request_seen, "request bytes");
  ASSERT_EQ(received.size(), established.size() + response.size());
  EXPECT_TRUE(received.substr(established.size()) == response);
  ::close(client);
}

TEST_P(RelayTest, AnOriginThatHalfClosesStillReceivesTheWholeUpload) {
  TestListener origin;
  const std::string download = testing::pattern(4 << 20, 3);
  const std::string upload = testing::pattern(1 << 20, 5);
  std::string upload_seen;
  std::thread server([&] {
    const int fd = origin.accept();
    testing::send_all(fd, download);
    ::shutdown(fd, SHUT_WR);
    upload_seen = testing::receive(fd);
    ::close(fd);
  });
  const int client = connect_client();
  ASSERT_TRUE(testing::send_all(client, connect_request(origin.port)));
  const std::string received = testing::receive(client);  // ends with the origin's half-close
  ASSERT_EQ(received.size(), established.size() + download.size());
  EXPECT_TRUE(received.substr(established.size()) == download);
  ASSERT_TRUE(testing::send_all(client, upload));
  ::shutdown(client, SHUT_WR);
  server.join();
  EXPECT_TRUE(upload_seen == upload);
  EXPECT_EQ(testing::receive(client), "");
  ::close(client);
}

// An absolute-URI request whose large response is framed by its length, by the chunked coding
// or by the close: the client gets the response exactly, and nothing the origin sends after it.
TEST_P(RelayTest, APlainHttpResponseArrivesExactlyAndNothingAfterIt) {
  const std::string large = testing::pattern(6 << 20, 11);
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const std::string coded = chunk(large.substr(0, 3 << 20)) + chunk("x") + chunk(large.substr(100, 70000)) +
                            chunk(large.substr(5, 2 << 20)) + "0\r\nT: 1\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    bool closes;  // the origin ends its stream after the body
  };
  const std::vector<Case> cases = {
      {"Content-Length", "Content-Length: " + std::to_string(large.size()) + "\r\n", large, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", coded, false},
      {"until the close", "", large, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener origin;
    std::thread server([&] {
      const int fd = origin.accept();
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string more = testing::receive(fd, 1);
        if (more.empty()) {
          break;
        }
        request += more;
      }
      const std::string after = c.closes ? "" : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter";
      testing::send_all(fd, "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.body + after);
      if (c.closes) {
        ::shutdown(fd, SHUT_WR);
      }
      testing::receive(fd);  // until the proxy is done with the connection
      ::close(fd);
    });
    const int client = connect_client();
    ASSERT_TRUE(testing::send_all(client, "GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n"));
    const std::string received = testing::receive(client);  // the proxy closes after the response
    server.join();
    const std::string expected = "HTTP/1.1 200 OK\r\n" + c.headers + "Connection: close\r\n\r\n" + c.body;
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    ::close(client);
  }
}

TEST_P(RelayTest, ManyTunnelsAtOnceKeepTheirBytesApart) {
  TestListener origin(64);
  constexpr int tunnels = 8;
  std::vector<std::thread> servers;
  for (int i = 0; i < tunnels; ++i) {
    servers.emplace_back([&] {
      const int fd = origin.accept();
      const std::string got = testing::receive(fd);  // echo everything back after the client's end
      testing::send_all(fd, got);
      ::close(fd);
    });
  }
  std::vector<std::thread> clients;
  std::vector<bool> intact(tunnels, false);
  for (int i = 0; i < tunnels; ++i) {
    const int client = connect_client();
    clients.emplace_back([&, client, i] {
      const std::string payload = testing::pattern(1 << 20, static_cast<unsigned>(100 + i));
      testing::send_all(client, connect_request(origin.port));
      testing::send_all(client, payload);
      ::shutdown(client, SHUT_WR);
      intact[static_cast<std::size_t>(i)] = testing::receive(client) == established + payload;
      ::close(client);
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  for (auto& t : servers) {
    t.join();
  }
  EXPECT_EQ(std::count(intact.begin(), intact.end(), true), tunnels);
}

// A stream of any kind that tells what each of its reads gave, as the read ends (on the
// connection's thread).
class ObservedStream final : public ByteStream {
 public:
  ObservedStream(std::unique_ptr<ByteStream> inner, std::function<void(std::string_view)> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    auto reading = inner_->read_some(into);
    auto [ec, n] = co_await std::move(reading);
    seen_(std::string_view(into.data(), n));
    co_return std::pair{ec, n};
  }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override {
    return inner_->write_all(bytes);
  }
  boost::asio::awaitable<boost::system::error_code> shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::function<void(std::string_view)> seen_;
};

// Socket buffers that hold a burst's bytes many times over, where the system lets this process
// have them.
void enlarge(int fd, int option, int forced) {
  const int size = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
  }
}

std::size_t queued_to_read(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

// Two tunnels on one worker become readable together: the first (a fast link) with 8 MiB waiting
// that it could pass on without ever waiting, then the second. The second is served while the
// first still has most of its bytes to move, not once the first has run dry.
TEST_P(RelayTest, AFastLinkLeavesItsWorkerToTheOtherTunnels) {
  constexpr std::size_t waiting = 8 << 20;
  const auto worker = runtime_.executor();

  TestListener fast_origin;
  std::atomic<int> source{-1};  // the proxy's socket to the fast origin
  const int flowing = connect_client(worker, [&](ServeOptions& options, std::unique_ptr<ByteStream>& stream) {
    if (auto* socket = stream->tcp_socket()) {
      enlarge(socket->native_handle(), SO_SNDBUF, SO_SNDBUFFORCE);
    }
    options.dial.bind = [&source, bind = options.dial.bind](int fd, std::string_view name, std::uint32_t index, bool v6) {
      enlarge(fd, SO_RCVBUF, SO_RCVBUFFORCE);
      source = fd;
      return bind(fd, name, index, v6);
    };
  });
  ASSERT_TRUE(testing::send_all(flowing, connect_request(fast_origin.port)));
  const int origin = fast_origin.accept();
  enlarge(origin, SO_SNDBUF, SO_SNDBUFFORCE);
  ASSERT_TRUE(testing::send_all(origin, "x"));
  ASSERT_EQ(testing::receive(flowing, established.size() + 1), established + "x");  // relaying, and waiting for more
  std::thread drain([flowing] {
    // Taken as fast as they come: discarded in the kernel, never copied out.
    std::vector<char> scratch(1 << 20);
    while (::recv(flowing, scratch.data(), scratch.size(), MSG_TRUNC) > 0) {
    }
  });

  TestListener echo_origin;
  std::thread echo([&] {
    const int fd = echo_origin.accept();
    for (std::string got; !(got = testing::receive(fd, 4)).empty();) {
      testing::send_all(fd, got);
    }
    ::close(fd);
  });
  std::atomic<long long> left_when_served{-1};  // bytes still waiting at the fast origin's end
  const int other = connect_client(worker, [&](ServeOptions&, std::unique_ptr<ByteStream>& stream) {
    stream = std::make_unique<ObservedStream>(std::move(stream), [&](std::string_view bytes) {
      if (bytes == "ping") {
        left_when_served = static_cast<long long>(queued_to_read(source));
      }
    });
  });
  ASSERT_TRUE(testing::send_all(other, connect_request(echo_origin.port) + "warm"));
  ASSERT_EQ(testing::receive(other, established.size() + 4), established + "warm");  // relaying, and waiting for more

  // The worker is held while both become readable, the fast link first.
  std::promise<void> held;
  std::promise<void> release;
  boost::asio::post(worker, [&held, gate = release.get_future()] {
    held.set_value();
    gate.wait();
  });
  held.get_future().wait();
  std::thread fill([&] { testing::send_all(origin, testing::pattern(waiting, 9)); });
  const bool filled = testing::eventually([&] { return queued_to_read(source) == waiting; });
  ASSERT_TRUE(testing::send_all(other, "ping"));
  release.set_value();
  fill.join();
  EXPECT_EQ(testing::receive(other, 4), "ping");
  if (filled) {
    ASSERT_GE(left_when_served, 0) << "the ping was never read by itself";
    EXPECT_GT(left_when_served, 0) << "the second tunnel was served only once the first had moved all its bytes";
  }

  ::close(origin);
  drain.join();
  ::shutdown(other, SHUT_WR);
  echo.join();
  ::close(other);
  ::close(flowing);
  if (!filled) {
    GTEST_SKIP() << "the socket buffers here hold less than " << waiting << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayTest, ::testing::Values(Mode::splice, Mode::copy, Mode::generic),
                         [](const auto& param_info) { return std::string(name(param_info.param)); });

}  // namespace
}  // namespace lanternquill::proxy
