#include "proxy/handler.hpp"
#include "loopback_dial.hpp"
#include "runtime/async.hpp"
#include "sockets.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lanternquill {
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
  // A client connection served by the handler in the mode under test; returns the client's end.
  int connect_client() {
    const int client = testing::connect_to(front_.port);
    const int accepted = front_.accept();
    boost::asio::ip::tcp::socket socket(runtime_.executor(), boost::asio::ip::tcp::v4(), accepted);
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
    UpstreamProvider provider = [] { return Upstream{"Phone", std::string("lo"), std::nullopt, ""}; };
    tasks_.push_back(runtime::spawn(runtime_.executor(),
                                    proxy::serve_client(std::move(stream), ConnectionSettings{}, provider, options)));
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

INSTANTIATE_TEST_SUITE_P(Modes, RelayTest, ::testing::Values(Mode::splice, Mode::copy, Mode::generic),
                         [](const auto& param_info) { return std::string(name(param_info.param)); });

}  // namespace
}  // namespace lanternquill
