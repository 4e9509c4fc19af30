// The relay's front door in front of a real relay session: remote TLS clients are routed by
// the server name of their ClientHello to the phone's proxy behind the session, or closed.
#include "tunnel/front_door.hpp"

#include "proxy/sockets.hpp"
#include "state/state.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/client_hello.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/session.hpp"
#include "tunnel/host.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/test_relay.hpp"
#include "tunnel/tls_records.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FrontDoorArrival;

const std::string label = "0123456789abcdef";
const std::string udid = "phone-1";

Secret test_secret() {
  Secret secret{};
  secret.fill(9);
  return secret;
}

// Marks the session's task gone once its frame is destroyed.
struct GoneMark {
  std::shared_ptr<std::atomic<bool>> gone;
  explicit GoneMark(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
  GoneMark(const GoneMark&) = delete;
  GoneMark& operator=(const GoneMark&) = delete;
  ~GoneMark() { *gone = true; }
};

asio::awaitable<void> serve_route(Tunnel tunnel, tunnel::Route route, const Identity& identity, double& backoff,
                                  tunnel::SessionOptions options, std::shared_ptr<std::atomic<bool>> gone) {
  const GoneMark mark{std::move(gone)};
  tunnel::Refreshes refreshes;
  auto running =
      tunnel::run_session(std::move(tunnel), std::move(route), udid, identity, backoff, refreshes, std::move(options));
  co_await std::move(running);
}

class FrontDoorTest : public ::testing::Test {
 protected:
  explicit FrontDoorTest(tunnel::SessionOptions options = {})
      : host_(std::make_shared<testing::RecordingHost>(rt_.executor(), test_secret())),
        tunnel_(Tunnel::make(host_, data_.path(), relay_.settings(), testing::holding_supervisor())),
        context_(testing::client_context(relay_.ca_pem())) {
    identity_ = testing::provision_route(tunnel_, relay_, label, udid);
    options.serve.dialer = origins_.dialer();
    session_ = runtime::spawn(rt_.executor(), serve_route(tunnel_, route_, identity_, backoff_, options, gone_));
    const auto id = relay_.wait_for_session(label);
    if (!id) {
      throw std::runtime_error("no session attached");
    }
    session_id_ = *id;
  }
  ~FrontDoorTest() override {
    end_session();
    tunnel_.update(std::nullopt);
  }

  // Cancels the session (as turning the tunnel off does) and waits until its task is gone.
  void end_session() {
    session_.abort();
    testing::eventually([&] { return gone_->load(); });
  }

  [[nodiscard]] std::string server_name() const { return label + "." + identity_.hostname; }
  [[nodiscard]] std::string password() const { return state::phone_password(test_secret(), udid); }

  // A TLS client connected to the front door, asking for `name` and verifying the certificate
  // for it; no name: no server name sent, nothing verified.
  std::unique_ptr<testing::TlsClient> remote_client(const std::optional<std::string>& name) {
    asio::ip::tcp::socket socket(rt_.executor());
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), door_.port()));
    auto client = std::make_unique<testing::TlsClient>(std::move(socket), context_);
    if (name) {
      testing::expect_host(*client, *name);
    }
    return client;
  }

  // The texts the Mac sent on the session after its attach.
  std::vector<std::string> texts() { return testing::texts_after_attach(relay_, session_id_); }
  bool sent(const std::string& text) { return testing::sent_after_attach(relay_, session_id_, text); }

  std::vector<FrontDoorArrival> arrivals(std::size_t count) {
    testing::eventually([&] { return door_.arrivals().size() >= count; });
    return door_.arrivals();
  }

  runtime::Runtime rt_{2};
  testing::TestRelay relay_;
  testing::FrontDoor door_{relay_, testing::FrontDoor::Options{0, 2s}};
  testing::TempDir data_;
  std::shared_ptr<testing::RecordingHost> host_;
  Tunnel tunnel_;
  tunnel::Route route_{label, 1};
  Identity identity_;
  double backoff_ = 8;
  testing::PipeOrigins origins_;
  asio::ssl::context context_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  runtime::AbortOnDrop session_;
  std::uint64_t session_id_ = 0;
};

bool same(const FrontDoorArrival& a, const FrontDoorArrival& b) {
  return a.server_name == b.server_name && a.conn == b.conn && a.refusal == b.refusal;
}

std::string shown(const std::vector<FrontDoorArrival>& arrivals) {
  std::string out;
  for (const auto& a : arrivals) {
    out += "{" + a.server_name + ", " + std::to_string(a.conn) + ", " + a.refusal + "} ";
  }
  return out;
}

TEST_F(FrontDoorTest, ARemoteClientReachesThePhonesProxyThroughTheSessionOfItsServerName) {
  auto client = remote_client(server_name());
  EXPECT_EQ(testing::run_async(rt_, testing::client_connect(*client, "origin.test:443", password())),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto origin = origins_.next();
  ASSERT_TRUE(origin);
  EXPECT_EQ(origins_.dialled(), std::vector<std::string>{"origin.test:443"});
  const auto seen = arrivals(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(same(seen[0], FrontDoorArrival{server_name(), 1, ""})) << shown(seen);

  const std::string upload = testing::pattern(100000, 1);
  EXPECT_FALSE(testing::run_async(rt_, testing::client_send(*client, upload)));
  EXPECT_TRUE(testing::run_async(rt_, testing::origin_receive(*origin, upload.size())) == upload);
  const std::string download = testing::pattern(70000, 2);
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*origin, download)));
  EXPECT_TRUE(testing::run_async(rt_, testing::client_receive(*client, download.size())).second == download);

  // The client's end of sending reaches the destination; the destination's end reaches the
  // client, and the relay saw the Mac's "end".
  std::atomic<bool> ended{false};
  std::thread destination([&] { ended = testing::run_async(rt_, testing::origin_sees_end(*origin)); });
  testing::run_async(rt_, testing::client_half_close(*client, [&ended] { return ended.load(); }));
  destination.join();
  EXPECT_TRUE(ended) << "the destination read the end";
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*origin, "last")));
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_shutdown(*origin)));
  const auto [end, last] = testing::run_async(rt_, testing::client_receive_all(*client));
  EXPECT_EQ(end, asio::error::eof) << end.message();
  EXPECT_EQ(last, "last");
  EXPECT_TRUE(sent(R"({"type":"end","conn":1})"));
}

TEST_F(FrontDoorTest, AWrongPasswordIsRefusedInsideTls) {
  auto http = remote_client(server_name());
  const auto reply = testing::run_async(rt_, testing::client_connect(*http, "origin.test:443", "not the password"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 407 ")) << reply;

  auto socks = remote_client(server_name());
  const std::string wrong = "wrong password";
  const auto exchange = [](testing::TlsClient& client, std::string request) -> asio::awaitable<std::string> {
    auto handshake = testing::client_handshake(client);
    if (auto ec = co_await std::move(handshake); ec) {
      co_return "handshake: " + ec.message();
    }
    auto greeting = testing::client_send(client, "\x05\x01\x02");
    co_await std::move(greeting);
    auto choice = testing::client_receive(client, 2);
    auto chosen = co_await std::move(choice);
    auto sending = testing::client_send(client, std::move(request));
    co_await std::move(sending);
    auto answer = testing::client_receive(client, 2);
    auto answered = co_await std::move(answer);
    co_return chosen.second + answered.second;
  };
  const std::string request = std::string("\x01\x0c") + "lanternquill" + static_cast<char>(wrong.size()) + wrong;
  EXPECT_EQ(testing::run_async(rt_, exchange(*socks, request)), std::string("\x05\x02\x01\x01"));
  EXPECT_TRUE(origins_.dialled().empty());
}

TEST_F(FrontDoorTest, NamesNoSessionServesAreClosedBeforeTheMacHearsOfThem) {
  struct Case {
    const char* name;
    std::optional<std::string> server_name;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"another route label", "ffffffffffffffff." + identity_.hostname,
       "no session serves ffffffffffffffff." + identity_.hostname},
      {"the host name alone", identity_.hostname, "no session serves " + identity_.hostname},
      {"the route label alone", label, "no route label and host name in " + label},
      {"another host name", label + ".elsewhere.test", "no session serves " + label + ".elsewhere.test"},
      {"no server name", std::nullopt, "no server name"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = remote_client(c.server_name);
    const auto ec = testing::run_async(rt_, testing::client_handshake(*client));
    EXPECT_TRUE(ec) << "the handshake cannot succeed";
    const auto seen = arrivals(++count);
    ASSERT_EQ(seen.size(), count);
    EXPECT_TRUE(same(seen.back(), FrontDoorArrival{c.server_name.value_or(""), 0, c.refusal})) << shown(seen);
  }
  // What is no TLS at all is closed at its first bytes.
  const int plain = testing::connect_to(door_.port());
  ASSERT_GE(plain, 0);
  EXPECT_TRUE(testing::send_all(plain, "GET / HTTP/1.1\r\nHost: " + server_name() + "\r\n\r\n"));
  EXPECT_EQ(testing::receive(plain), "");
  ::close(plain);
  const auto seen = arrivals(++count);
  ASSERT_EQ(seen.size(), count);
  EXPECT_TRUE(same(seen.back(), FrontDoorArrival{"", 0, "not a TLS handshake record"})) << shown(seen);
  EXPECT_TRUE(texts().empty()) << "no open reached the Mac, so it answered nothing";
}

TEST_F(FrontDoorTest, AServerNameIsRoutedWithoutCaseAndSentAsTheClientWroteIt) {
  std::string upper = server_name();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto client = remote_client(upper);
  EXPECT_EQ(testing::run_async(rt_, testing::client_connect(*client, "origin.test:443", password())),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  const auto seen = arrivals(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(same(seen[0], FrontDoorArrival{upper, 1, ""})) << shown(seen);
}

TEST_F(FrontDoorTest, AClientHelloSplitOverReadsAndRecordsIsRoutedWhole) {
  // A client on a blocking socket whose first flight goes out framed again in records of 40
  // bytes, sent 7 bytes at a time with pauses, so the front door reads it in many pieces.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::string ca = relay_.ca_pem();
  BIO* pem = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* authority = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), authority);
  X509_free(authority);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  const std::string name = server_name();
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str()));
  SSL_set1_host(ssl.get(), name.c_str());
  const int fd = testing::connect_to(door_.port());
  ASSERT_GE(fd, 0);
  bool first = true;
  const auto flush = [&] {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<std::size_t>(size));
    (void)BIO_reset(out);
    if (!first) {
      return testing::send_all(fd, bytes);
    }
    first = false;
    const std::string pieces = testing::reframed(bytes, 40);
    for (std::size_t at = 0; at < pieces.size(); at += 7) {
      if (!testing::send_all(fd, pieces.substr(at, 7))) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  const auto receive_some = [&] {
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && BIO_write(in, buffer, static_cast<int>(n)) == n;
  };
  for (;;) {
    const int done = SSL_do_handshake(ssl.get());
    ASSERT_TRUE(flush());
    if (done == 1) {
      break;
    }
    ASSERT_EQ(SSL_get_error(ssl.get(), done), SSL_ERROR_WANT_READ) << ERR_error_string(ERR_get_error(), nullptr);
    ASSERT_TRUE(receive_some()) << "the connection ended during the handshake";
  }
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
  const std::string head = "CONNECT origin.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                           testing::basic_credentials("lanternquill", password()) + "\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
  ASSERT_TRUE(flush());
  std::string reply;
  while (!reply.ends_with("\r\n\r\n")) {
    char byte = 0;
    const int n = SSL_read(ssl.get(), &byte, 1);
    if (n == 1) {
      reply.push_back(byte);
      continue;
    }
    ASSERT_EQ(SSL_get_error(ssl.get(), n), SSL_ERROR_WANT_READ);
    ASSERT_TRUE(receive_some()) << reply;
  }
  EXPECT_EQ(reply, "HTTP/1.1 200 Connection Established\r\n\r\n");
  ::close(fd);
  const auto seen = arrivals(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(same(seen[0], FrontDoorArrival{server_name(), 1, ""})) << shown(seen);
}

TEST_F(FrontDoorTest, EachClientIsANewConnectionAndTheEndOfTheSessionEndsThemAll) {
  auto first = remote_client(server_name());
  auto second = remote_client(server_name());
  for (auto* client : {first.get(), second.get()}) {
    EXPECT_EQ(testing::run_async(rt_, testing::client_connect(*client, "origin.test:443", password())),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
  }
  auto first_origin = origins_.next();
  auto second_origin = origins_.next();
  ASSERT_TRUE(first_origin && second_origin);
  const auto seen = arrivals(2);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(same(seen[0], FrontDoorArrival{server_name(), 1, ""})) << shown(seen);
  EXPECT_TRUE(same(seen[1], FrontDoorArrival{server_name(), 2, ""})) << shown(seen);

  end_session();  // the tunnel is turned off
  for (auto* client : {first.get(), second.get()}) {
    const auto [ec, bytes] = testing::run_async(rt_, testing::client_receive_all(*client));
    EXPECT_TRUE(ec) << "the remote client's connection ended";
    EXPECT_EQ(bytes, "");
  }
}

TEST_F(FrontDoorTest, AClientThatNeverFinishesItsClientHelloIsClosed) {
  const int fd = testing::connect_to(door_.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(testing::send_all(fd, "\x16\x03\x01"));
  EXPECT_EQ(testing::receive(fd), "");
  ::close(fd);
  const auto seen = arrivals(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(same(seen[0], FrontDoorArrival{"", 0, "no ClientHello in time"})) << shown(seen);
}

// Relayed connections get a short time for their handshake and request.
class FrontDoorWithAShortLimit : public FrontDoorTest {
 protected:
  static tunnel::SessionOptions short_limit() {
    tunnel::SessionOptions options;
    options.serve.request_limit = 300ms;
    return options;
  }
  FrontDoorWithAShortLimit() : FrontDoorTest(short_limit()) {}
};

TEST_F(FrontDoorWithAShortLimit, ClientsThatStaySilentAfterTheirClientHelloAreResetAndFreeTheirSlots) {
  const std::size_t descriptors = testing::open_descriptors();
  // As many as the session carries, each stopping after its ClientHello.
  const std::string hello = testing::openssl_client_hello(server_name());
  std::vector<int> holders;
  for (std::size_t i = 0; i < tunnel::max_connections; ++i) {
    const int fd = testing::connect_to(door_.port());
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    ASSERT_TRUE(testing::send_all(fd, hello));
  }
  // At its limit the Mac gives each up: "reset", never "end", and the relay closes the client.
  const auto count = [&](const std::string& kind) {
    const auto seen = texts();
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& text) {
      return text.starts_with(R"({"type":")" + kind + R"(")");
    });
  };
  EXPECT_TRUE(testing::eventually([&] { return count("reset") == static_cast<long>(tunnel::max_connections); }))
      << count("reset");
  EXPECT_EQ(count("end"), 0);
  for (const int fd : holders) {
    testing::receive(fd);  // the server's first flight, until the relay closes the connection
    ::close(fd);
  }

  // Their slots are free: a correct client is served.
  auto client = remote_client(server_name());
  EXPECT_EQ(testing::run_async(rt_, testing::client_connect(*client, "origin.test:443", password())),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto origin = origins_.next();
  ASSERT_TRUE(origin);
  EXPECT_FALSE(testing::run_async(rt_, testing::origin_send(*origin, "answer")));
  EXPECT_EQ(testing::run_async(rt_, testing::client_receive(*client, 6)).second, "answer");
  client.reset();
  origin.reset();
  // Nothing is left of the holders; what set the session up (the API's connections) may have
  // closed meanwhile too.
  EXPECT_TRUE(testing::eventually([&] { return testing::open_descriptors() <= descriptors; }))
      << testing::open_descriptors() << " descriptors open, " << descriptors << " before";
}

}  // namespace
}  // namespace lanternquill::tunnel
