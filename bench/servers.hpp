// The destinations of the benchmark, on 127.0.0.1: a bulk server that sends or takes the pattern
// (see transfer.hpp), an echo server, and an HTTP server that answers "GET /bytes/N" with N bytes
// of the pattern, framed by Content-Length.
#pragma once

#include "contexts.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace lanternquill::bench {

class Server {
 public:
  enum class Kind { bulk, echo, http };

  /// Binds an ephemeral port on 127.0.0.1 and accepts until destroyed, each connection on the
  /// next of `contexts`, or all on the one `pinned`. Open connections end when their peers
  /// close them.
  Server(Contexts& contexts, Kind kind, std::optional<std::size_t> pinned = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

 private:
  boost::asio::any_io_executor executor_;  // the acceptor's
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace lanternquill::bench
