// Test support for the tunnel: injected pauses that advance a clock the test relay records its
// requests with, the files of a tunnel folder, and a TLS handshake against an acceptor.
#pragma once

#include "proxy/proxy.hpp"
#include "support/tls_client.hpp"
#include "tunnel/detail/api.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::testing {

using Milliseconds = std::chrono::milliseconds;

/// Pauses that take no time: each is recorded and moves a clock on by its length.
class FakePauses {
 public:
  /// The clock, for the test relay's request times.
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return start_ + Milliseconds(offset_.load()); }
  [[nodiscard]] std::chrono::steady_clock::time_point start() const { return start_; }

  [[nodiscard]] tunnel::Pause pause() {
    return [this](Milliseconds duration, std::stop_token) {
      std::lock_guard lock(mutex_);
      taken_.push_back(duration);
      offset_ += duration.count();
    };
  }

  [[nodiscard]] std::vector<Milliseconds> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  /// Milliseconds from the start to `time`.
  [[nodiscard]] long offset_of(std::chrono::steady_clock::time_point time) const {
    return static_cast<long>(std::chrono::duration_cast<Milliseconds>(time - start_).count());
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  mutable std::mutex mutex_;
  std::vector<Milliseconds> taken_;
};

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mode & 07777U;
}

/// The files that appear in (are renamed into) and vanish from one folder, in order.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_DELETE);
    }
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  /// "+name" for a file renamed into place, "-name" for one removed, since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const auto size = ::read(fd_, buffer, sizeof buffer);
      if (size <= 0) {
        return seen;
      }
      for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          seen.push_back(((event->mask & IN_DELETE) != 0 ? "-" : "+") + std::string(event->name));
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_;
};

/// What a client saw of one TLS handshake with a server configured by `acceptor`.
struct Handshake {
  std::string error;     // empty when the client verified the server and finished the handshake
  std::string version;   // as the client negotiated it, e.g. "TLSv1.3"
  bool alpn = false;     // whether the server picked any of the protocols the client offered
};

/// A client on loopback that trusts only `ca_pem`, sends `server_name` as SNI, accepts only a
/// certificate for it and offers the application protocol "h2".
inline Handshake tls_handshake(const proxy::TlsAcceptor& acceptor, const std::string& ca_pem,
                               const std::string& server_name) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  asio::io_context io;
  auto [client_socket, server_socket] = tcp_pair(io.get_executor());

  SSL_CTX_up_ref(acceptor.native());
  ssl::context server_context(acceptor.native());
  ssl::stream<asio::ip::tcp::socket> server(std::move(server_socket), server_context);
  std::thread server_side([&server] {
    boost::system::error_code ignored;
    server.handshake(ssl::stream_base::server, ignored);
  });

  auto context = client_context(ca_pem);
  TlsClient client(std::move(client_socket), context);
  expect_host(client, server_name);
  static const unsigned char h2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(client.native_handle(), h2, sizeof h2);

  Handshake seen;
  boost::system::error_code error;
  client.handshake(ssl::stream_base::client, error);
  if (error) {
    seen.error = error.message();
    // The server may wait for more: closing the client ends its handshake.
    boost::system::error_code ignored;
    client.lowest_layer().close(ignored);
  } else {
    seen.version = SSL_get_version(client.native_handle());
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client.native_handle(), &selected, &length);
    seen.alpn = length != 0;
  }
  server_side.join();
  return seen;
}

}  // namespace lanternquill::testing
