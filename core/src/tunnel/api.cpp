// Each attempt runs on a private I/O context inside the calling (blocking) thread, so that every
// step has a deadline: Beast's synchronous calls have none. One deadline covers the attempt from
// the name lookup to the end of the body.
#include "tunnel/detail/api.hpp"

#include "runtime/runtime.hpp"
#include "state/json.hpp"
#include "tunnel/detail/json.hpp"
#include "tunnel/detail/relay_tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using runtime::use_tuple;
using detail::ordered_json;

// The create call is retried on a narrower set of statuses than other paths.
constexpr std::string_view create_path = "/api/tunnel";
// Counts the first attempt, so a call pauses at most five times.
constexpr int max_attempts = 6;

using Request = http::request<http::string_body>;

// Filled by exchange only as far as its steps got: a failure before the reply's head leaves status
// 0, and one after it keeps the status with an empty body.
struct Attempt {
  unsigned status = 0;  // 0: no response
  std::string body;     // empty when it could not be read
  std::optional<std::string> refused;  // why the relay's certificate was refused
};

// Built anew for each attempt; prepare_payload sets the length headers from the body, if any.
Request make_request(const RelaySettings& relay, std::string_view method, std::string_view path,
                     const std::optional<std::string>& token, const std::optional<std::string>& body) {
  Request request;
  request.method_string(method);
  request.target(path);
  request.version(11);
  request.set(http::field::host, relay.authority());
  request.set(http::field::user_agent, "lanternquill");
  if (token) {
    request.set(http::field::authorization, "Bearer " + *token);
  }
  if (body) {
    request.set(http::field::content_type, "application/json; charset=utf-8");
    request.body() = *body;
  }
  request.prepare_payload();
  return request;
}

// Every step gets the same absolute deadline again, so it bounds the attempt as a whole: a slow
// lookup leaves less time for the connect, handshake, write and reads. Any failure just returns,
// leaving out as it stands.
asio::awaitable<void> exchange(const RelaySettings& relay, asio::ssl::context& tls, const Request& request,
                               Clock::time_point deadline, Attempt& out) {
  const auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  if (!expect_relay_peer(stream.native_handle(), relay)) {
    co_return;
  }

  // The resolver has no deadline of its own: a timer cancels it.
  tcp::resolver resolver(executor);
  asio::steady_timer lookup_limit(executor, deadline);
  // The handler sees no error only when the deadline passes; cancelling the timer after the lookup
  // runs it with an error, so the resolver is then left alone.
  lookup_limit.async_wait([&resolver](boost::system::error_code error) {
    if (!error) {
      resolver.cancel();
    }
  });
  auto [lookup_error, endpoints] = co_await resolver.async_resolve(relay.host, std::to_string(relay.port), use_tuple);
  lookup_limit.cancel();
  if (lookup_error) {
    co_return;
  }

  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  if (connect_error) {
    co_return;
  }
  tcp_layer.expires_at(deadline);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    // Records why the relay's certificate was refused, for the error text.
    out.refused = verify_failure(stream.native_handle());
    co_return;
  }
  tcp_layer.expires_at(deadline);
  auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_error) {
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body longer than max_reply_body fails the read, so such a reply keeps its status with an
  // empty body.
  parser.body_limit(max_reply_body);
  tcp_layer.expires_at(deadline);
  auto [head_error, head_size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (head_error == http::error::body_limit) {
    // Its length is announced in the head: the status stands, the body is not read.
    out.status = parser.get().result_int();
    co_return;
  }
  if (head_error) {
    co_return;
  }
  out.status = parser.get().result_int();
  tcp_layer.expires_at(deadline);
  auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, use_tuple);
  // A relay that ends the connection without closing TLS after a complete body loses nothing.
  if ((body_error && !parser.is_done()) || !utf8::valid(parser.get().body())) {
    co_return;
  }
  // Only a complete body in valid UTF-8 gets here; otherwise the body stays empty and the status
  // alone is reported.
  out.body = std::move(parser.get().body());
}

// The exchange runs on a one-thread context in the calling thread; run returns once it has
// finished or a stop request has stopped the context.
Attempt attempt(const ApiClient& client, asio::ssl::context& tls, const Request& request) {
  Attempt result;
  asio::io_context io(1);
  // An abandoned job breaks off the attempt at once (the result stays "no response").
  std::stop_callback stop(client.stop, [&io] { io.stop(); });
  asio::co_spawn(io, exchange(client.relay, tls, request, Clock::now() + client.attempt_limit, result),
                 asio::detached);
  io.run();
  return result;
}

// For the create path only no response, 429, 503, 521, 522, 523 and 525 are retried, so 500 or 502
// there fails at once; other paths retry no response, 429 and every status from 500 up.
bool retried(std::string_view path, unsigned status) {
  if (path == create_path) {
    switch (status) {
      case 0:
      case 429:
      case 503:
      case 521:
      case 522:
      case 523:
      case 525:
        return true;
      default:
        return false;
    }
  }
  return status == 0 || status == 429 || status >= 500;
}

// The relay's JSON message wins; otherwise the status, with the certificate refusal appended when
// there was one, as "HTTP 0 (why)" after a refused handshake.
std::string error_detail(const Attempt& last) {
  if (auto body = detail::read_json(last.body)) {
    if (auto message = detail::text_at(*body, "message")) {
      return *message;
    }
  }
  std::string detail = "HTTP " + std::to_string(last.status);
  if (last.refused) {
    detail += " (" + *last.refused + ")";
  }
  return detail;
}

}  // namespace

// The predicate is never true and nothing notifies the variable, so the wait lasts the whole
// duration unless a stop request on stop ends it early.
void sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

Result<ordered_json> api_request(const ApiClient& client, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& token, const std::optional<ordered_json>& body,
                                 unsigned& status) {
  const auto failed = [&](const std::string& detail) {
    return Error::text(client.relay.authority() + " " + std::string(method) + " " + std::string(path) + ": " + detail);
  };
  // Reset first so a call that makes no attempt reports 0; a TLS context that cannot be built
  // fails as HTTP 0 without any attempt.
  status = 0;
  auto tls = relay_tls_context(client.relay);
  if (!tls) {
    return failed("HTTP 0");
  }
  std::optional<std::string> body_text;
  if (body) {
    body_text = state::compact_json(*body);
  }
  Attempt last;
  for (int n = 0;; ++n) {
    if (client.stop.stop_requested()) {
      return Error::text(std::string(abandoned_text));
    }
    const Request request = make_request(client.relay, method, path, token, body_text);
    last = attempt(client, *tls, request);
    status = last.status;
    if (last.status >= 200 && last.status <= 299) {
      if (last.body.empty()) {
        return ordered_json::object();
      }
      auto value = detail::read_json(last.body);
      return value ? std::move(*value) : ordered_json();
    }
    // Stops after a status not worth retrying, or after the sixth attempt.
    if (!retried(path, last.status) || n + 1 >= max_attempts) {
      break;
    }
    // Checked again so that an abandoned job does not pause before giving up.
    if (client.stop.stop_requested()) {
      return Error::text(std::string(abandoned_text));
    }
    // The pause doubles from 250 ms: n from 0 to 4 gives 250, 500, 1000, 2000 and 4000 ms, and the
    // 8000 ms cap bounds the doubling.
    client.pause(std::min(std::chrono::milliseconds(250) * (1 << n), std::chrono::milliseconds(8000)), client.stop);
  }
  return failed(error_detail(last));
}

// The same call, with the last attempt's status dropped.
Result<ordered_json> api_request(const ApiClient& client, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& token, const std::optional<ordered_json>& body) {
  unsigned status = 0;
  return api_request(client, method, path, token, body, status);
}

}  // namespace lanternquill::tunnel
