#include "client.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstring>
#include <string>

namespace lanternquill::bench {
namespace {

Error failed(std::string_view what, const error_code& ec) { return Error::text(std::string(what) + ": " + ec.message()); }

// Writes `request`, then reads exactly as many bytes as `reply` holds.
asio::awaitable<Result<void>> exchange(tcp::socket& socket, asio::const_buffer request, asio::mutable_buffer reply,
                                       std::string_view what) {
  auto [ec, n] = co_await asio::async_write(socket, request, runtime::use_tuple);
  if (ec) {
    co_return failed(std::string("writing the ") + std::string(what), ec);
  }
  auto [read_ec, m] = co_await asio::async_read(socket, reply, runtime::use_tuple);
  if (read_ec) {
    co_return failed(std::string("reading the answer to the ") + std::string(what), read_ec);
  }
  co_return Result<void>{};
}

// A download's outcome: `size` bytes of the pattern, then the end of the stream.
Result<void> checked(const Received& received, std::uint64_t size) {
  if (received.error) {
    return failed("downloading", received.error);
  }
  if (!received.matched) {
    return Error::text("downloaded bytes differ from the pattern");
  }
  if (received.count != size) {
    return Error::text("downloaded " + std::to_string(received.count) + " bytes of " + std::to_string(size));
  }
  return {};
}

asio::awaitable<Result<void>> http_connect(tcp::socket& socket, std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::array<char, connect_reply.size()> reply{};
  auto exchanging = exchange(socket, asio::buffer(request), asio::buffer(reply), "CONNECT request");
  if (auto done = co_await std::move(exchanging); !done) {
    co_return done;
  }
  if (std::string_view(reply.data(), reply.size()) != connect_reply) {
    co_return Error::text("the proxy refused the CONNECT: " + std::string(reply.data(), reply.size()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> socks5_connect(tcp::socket& socket, std::uint16_t port) {
  const std::array<unsigned char, 3> greeting{5, 1, 0};
  std::array<unsigned char, 2> method{};
  auto greeting_sent = exchange(socket, asio::buffer(greeting), asio::buffer(method), "SOCKS5 greeting");
  if (auto done = co_await std::move(greeting_sent); !done) {
    co_return done;
  }
  if (method[0] != 5 || method[1] != 0) {
    co_return Error::text("the proxy refused the SOCKS5 method");
  }
  const std::array<unsigned char, 10> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                              static_cast<unsigned char>(port & 0xff)};
  std::array<unsigned char, 10> reply{};
  auto request_sent = exchange(socket, asio::buffer(request), asio::buffer(reply), "SOCKS5 request");
  if (auto done = co_await std::move(request_sent); !done) {
    co_return done;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    co_return Error::text("the proxy refused the SOCKS5 CONNECT with code " + std::to_string(reply[1]));
  }
  co_return Result<void>{};
}

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::direct:
      return "direct";
    case Mode::http_connect:
      return "CONNECT";
    case Mode::socks5:
      return "SOCKS5";
    case Mode::haproxy:
      return "HAProxy";
    case Mode::relay:
      return "lq-bench-relay";
  }
  return "?";
}

asio::awaitable<Result<tcp::socket>> open_tunnel(asio::any_io_executor executor, Route route, std::uint16_t port,
                                                 Clock::time_point* replied) {
  tcp::socket socket(executor);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), route.mode == Mode::direct ? port : route.proxy_port);
  auto [ec] = co_await socket.async_connect(to, runtime::use_tuple);
  if (ec) {
    co_return failed("connecting", ec);
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (route.mode == Mode::http_connect) {
    auto handshake = http_connect(socket, port);
    if (auto done = co_await std::move(handshake); !done) {
      co_return done.error();
    }
  } else if (route.mode == Mode::socks5) {
    auto handshake = socks5_connect(socket, port);
    if (auto done = co_await std::move(handshake); !done) {
      co_return done.error();
    }
  }
  if (replied != nullptr) {
    *replied = Clock::now();
  }
  co_return std::move(socket);
}

asio::awaitable<Result<void>> echo_once(tcp::socket& socket, std::uint64_t tag) {
  const std::array<std::uint64_t, 4> sent{tag, ~tag, tag * 0x9e3779b97f4a7c15ULL, tag ^ 0x5555aaaa5555aaaaULL};
  std::array<std::uint64_t, 4> back{};
  auto echoing = exchange(socket, asio::buffer(sent), asio::buffer(back), "echo");
  if (auto done = co_await std::move(echoing); !done) {
    co_return done;
  }
  if (back != sent) {
    co_return Error::text("the echo came back changed");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> download(tcp::socket socket, std::uint64_t size) {
  const Message request = encode('D', size);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), runtime::use_tuple);
  if (ec) {
    co_return failed("asking for the download", ec);
  }
  auto receiving = receive_pattern(socket);
  co_return checked(co_await std::move(receiving), size);
}

asio::awaitable<Result<void>> http_download(tcp::socket socket, std::string target, std::uint16_t port,
                                            std::uint64_t size) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), runtime::use_tuple);
  if (ec) {
    co_return failed("sending the GET", ec);
  }
  auto reading = read_head(socket);
  auto response = co_await std::move(reading);
  if (!response) {
    co_return Error::text("reading the response head: " + response.error().message());
  }
  std::string& head = response->text;
  for (char& c : head) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (head.rfind("http/1.1 200 ", 0) != 0 || head.find("\r\ncontent-length: " + std::to_string(size) + "\r\n") == std::string::npos) {
    co_return Error::text("the GET was not answered with 200 and the length asked for: " + head);
  }
  auto receiving = receive_pattern(socket, std::move(response->rest));
  co_return checked(co_await std::move(receiving), size);
}

asio::awaitable<Result<void>> upload(tcp::socket socket, std::uint64_t size) {
  const Message request = encode('U', size);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), runtime::use_tuple);
  if (ec) {
    co_return failed("announcing the upload", ec);
  }
  auto sending = send_pattern(socket, size);
  if (auto sent = co_await std::move(sending); sent) {
    co_return failed("uploading", sent);
  }
  error_code shut;
  socket.shutdown(tcp::socket::shutdown_send, shut);
  if (shut) {
    co_return failed("ending the upload", shut);
  }
  Message verdict{};
  auto [read_ec, m] = co_await asio::async_read(socket, asio::buffer(verdict), runtime::use_tuple);
  if (read_ec) {
    co_return failed("reading the upload's verdict", read_ec);
  }
  if (verdict[0] != 1) {
    co_return Error::text("uploaded bytes arrived different from the pattern");
  }
  if (count_of(verdict) != size) {
    co_return Error::text("the server received " + std::to_string(count_of(verdict)) + " bytes of " + std::to_string(size));
  }
  co_return Result<void>{};
}

}  // namespace lanternquill::bench
