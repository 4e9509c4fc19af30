// Test support for relayed connections: upstreams that are in-memory pipes held by the test (so
// a test plays the destination and sees when the handler lets go of it), and a remote client, a
// TLS client on a loopback connection that the test relay forwards through a session.
#pragma once

#include "proxy/proxy.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/tls_client.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/test_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::testing {

/// Publishes the one route `label` of `udid` on `tunnel` and provisions its identity against
/// `relay`, as a supervisor would before its first session.
inline tunnel::Identity provision_route(tunnel::Tunnel& tunnel, const TestRelay& relay, const std::string& label,
                                        const std::string& udid) {
  tunnel.update(std::map<std::string, std::string>{{label, udid}});
  auto made = tunnel::provision(tunnel.inner()->dir, tunnel::ApiClient{relay.settings()});
  if (!made) {
    throw std::runtime_error(made.error().message());
  }
  return std::move(*made);
}

/// The texts the Mac sent on the relay's session `id` after its attach, in order.
inline std::vector<std::string> texts_after_attach(const TestRelay& relay, std::uint64_t id) {
  std::vector<std::string> seen;
  const auto frames = relay.socket(id).frames;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i].binary) {
      seen.push_back(frames[i].payload);
    }
  }
  return seen;
}

/// Waits until the Mac has sent `text` on the session `id` after its attach.
inline bool sent_after_attach(const TestRelay& relay, std::uint64_t id, const std::string& text) {
  return eventually([&] {
    const auto seen = texts_after_attach(relay, id);
    return std::find(seen.begin(), seen.end(), text) != seen.end();
  });
}

/// Every dial gets a new pipe: the handler the one end, the test the other, in dial order.
class PipeOrigins {
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::unique_ptr<runtime::PipeEnd>> ends;
    std::vector<std::string> dialled;  // "host:port"
  };

  static boost::asio::awaitable<boost::system::result<std::unique_ptr<proxy::ByteStream>, proxy::UpstreamError>> dial(
      std::shared_ptr<Shared> shared, std::string host, std::uint16_t port) {
    auto [near, far] = runtime::make_pipe();
    {
      std::lock_guard lock(shared->mutex);
      shared->dialled.push_back(host + ":" + std::to_string(port));
      shared->ends.push_back(std::move(far));
    }
    shared->arrived.notify_all();
    co_return std::make_unique<proxy::PipeStream>(std::move(near));
  }

 public:
  [[nodiscard]] proxy::Dialer dialer() const {
    return [shared = shared_](std::string host, std::uint16_t port) { return dial(shared, std::move(host), port); };
  }

  /// The test's end of the next dial, waiting up to 10 s; null when none came.
  std::unique_ptr<runtime::PipeEnd> next() {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !shared_->ends.empty(); })) {
      return nullptr;
    }
    auto end = std::move(shared_->ends.front());
    shared_->ends.pop_front();
    return end;
  }

  [[nodiscard]] std::vector<std::string> dialled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dialled;
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// A remote client connected through the relay's session `session` as connection `conn`,
/// asking for `server_name` and trusting only `ca_pem`. Its socket is on `executor`.
inline std::unique_ptr<TlsClient> remote_client(TestRelay& relay, std::uint64_t session, std::uint32_t conn,
                                                const std::string& server_name, boost::asio::ssl::context& context,
                                                const boost::asio::any_io_executor& executor) {
  auto [client, server] = tcp_pair(executor);
  relay.forward(session, conn, server_name, server.release());
  auto tls = std::make_unique<TlsClient>(std::move(client), context);
  expect_host(*tls, server_name);
  return tls;
}

inline std::string basic_credentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<int>(plain.size()));
  return out;
}

inline boost::asio::awaitable<boost::system::error_code> client_handshake(TlsClient& client) {
  auto [ec] = co_await client.async_handshake(boost::asio::ssl::stream_base::client, runtime::use_tuple);
  co_return ec;
}

inline boost::asio::awaitable<boost::system::error_code> client_send(TlsClient& client, std::string bytes) {
  auto [ec, n] = co_await boost::asio::async_write(client, boost::asio::buffer(bytes), runtime::use_tuple);
  co_return ec;
}

/// Exactly `count` bytes, or what came before the stream ended, with how it ended.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> client_receive(TlsClient& client,
                                                                                                std::size_t count) {
  std::string bytes(count, '\0');
  auto [ec, n] = co_await boost::asio::async_read(client, boost::asio::buffer(bytes), runtime::use_tuple);
  bytes.resize(n);
  co_return std::pair{ec, std::move(bytes)};
}

/// Everything until the stream ends, with how it ended.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> client_receive_all(TlsClient& client) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(buffer), runtime::use_tuple);
    bytes.append(buffer, n);
    if (ec) {
      co_return std::pair{ec, std::move(bytes)};
    }
  }
}

/// The handshake and a CONNECT to `target` with the proxy's password; the reply's head.
inline boost::asio::awaitable<std::string> client_connect(TlsClient& client, std::string target, std::string password) {
  if (auto ec = co_await client_handshake(client); ec) {
    co_return "handshake: " + ec.message();
  }
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                           "\r\nProxy-Authorization: Basic " + basic_credentials("lanternquill", password) + "\r\n\r\n";
  auto sending = client_send(client, head);
  if (auto ec = co_await std::move(sending); ec) {
    co_return "request: " + ec.message();
  }
  std::string reply;
  char byte = 0;
  while (!reply.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(&byte, 1), runtime::use_tuple);
    if (ec) {
      co_return reply + "(" + ec.message() + ")";
    }
    reply.push_back(byte);
  }
  co_return reply;
}

/// The client's close_notify, then the end of its connection's sending half, while reading goes
/// on: Asio's shutdown waits for the peer's close_notify, so it is cut short once `seen` (the
/// far side read the end) holds.
template <class Seen>
boost::asio::awaitable<void> client_half_close(TlsClient& client, Seen seen) {
  using namespace std::chrono_literals;
  auto ending = client.async_shutdown(runtime::use_tuple);
  auto watching = [](Seen done) -> boost::asio::awaitable<void> {
    while (!done()) {
      co_await runtime::sleep_for(5ms);
    }
  }(std::move(seen));
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(ending) || std::move(watching);
  co_await std::move(racing);
  boost::system::error_code ignored;
  client.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

/// The test's side of an upstream: reads exactly `count` bytes (fewer when it ends first).
inline boost::asio::awaitable<std::string> origin_receive(runtime::PipeEnd& origin, std::size_t count) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < count) {
    auto [ec, n] = co_await origin.read_some(std::span<char>(buffer, std::min(sizeof buffer, count - bytes.size())));
    if (ec || n == 0) {
      break;
    }
    bytes.append(buffer, n);
  }
  co_return bytes;
}

/// True once the read gives the end of the stream (false for bytes or an error).
inline boost::asio::awaitable<bool> origin_sees_end(runtime::PipeEnd& origin) {
  char byte = 0;
  auto [ec, n] = co_await origin.read_some(std::span<char>(&byte, 1));
  co_return !ec && n == 0;
}

inline boost::asio::awaitable<boost::system::error_code> origin_send(runtime::PipeEnd& origin, std::string bytes) {
  co_return co_await origin.write_all(bytes);
}

inline boost::asio::awaitable<boost::system::error_code> origin_shutdown(runtime::PipeEnd& origin) {
  co_return co_await origin.shutdown_send();
}

}  // namespace lanternquill::testing
