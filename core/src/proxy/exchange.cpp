// The one exchange of an absolute-URI request. The request's body (and nothing after it) goes to
// the origin while the response comes back, both at once: a client may wait for "100 Continue"
// before it sends its body, and an origin may answer before it read the whole body.
#include "proxy/detail/exchange.hpp"

#include "runtime/runtime.hpp"

namespace lanternquill::proxy::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t transfer_chunk = 16384;

error_code malformed() { return make_error_code(boost::system::errc::bad_message); }

// The request's body from the client to the origin, after `head`: what is buffered, then what
// arrives, up to the body's end. Bytes after it stay in the client's buffer or unread.
// `by_client` tells whether a failure is the client's: its request broke off or is malformed.
asio::awaitable<error_code> send_request(ClientConn& client, ByteStream& origin, std::string head, BodyReader& body,
                                         bool& by_client) {
  std::string out = std::move(head);
  for (;;) {
    if (!client.buffer.empty()) {
      const auto taken = body.take(client.buffer);
      if (!taken) {
        by_client = true;
        co_return malformed();
      }
      out.append(client.buffer, 0, *taken);
      client.buffer.erase(0, *taken);
    }
    if (!out.empty()) {
      if (auto ec = co_await origin.write_all(out); ec) {
        co_return ec;
      }
      out.clear();
    }
    if (body.done()) {
      co_return error_code();
    }
    auto more = co_await read_more(client);
    if (!more) {
      by_client = true;
      co_return more.error();
    }
    if (*more == 0) {
      by_client = true;  // the client stopped before its body was complete
      co_return asio::error::eof;
    }
  }
}

// What the response direction learnt: whether the client got any of the final response, and
// what to tell it when it did not.
struct ResponseState {
  bool final_sent = false;
  std::string failure;  // the 502 body's text
};

// The origin's interim responses, then its final response, to the client.
asio::awaitable<error_code> pass_response(ClientConn& client, ClientConn& origin, bool head_method, std::string name,
                                          bool splice, ResponseState& state) {
  std::string& buffer = origin.buffer;
  std::optional<HttpResponseHead> head;
  std::size_t head_size = 0;
  for (;;) {
    auto reading = read_head(origin);
    const HeadRead read = co_await std::move(reading);
    if (read.size == 0) {
      if (read.error) {
        state.failure = "reading the response of " + name + " failed: " + read.error.message();
      } else if (read.too_large) {
        state.failure = "the response head of " + name + " is larger than " + std::to_string(head_limit) + " bytes";
      } else {
        state.failure = name + " closed the connection without a complete response";
      }
      co_return malformed();
    }
    head_size = read.size;
    head = HttpResponseHead::parse(std::string_view(buffer).substr(0, head_size));
    // 101 would switch protocols, which no request of ours asked for (Upgrade is not passed on).
    if (!head || head->status == 101) {
      state.failure = name + " sent a response that is not valid HTTP/1.1";
      co_return malformed();
    }
    if (!head->interim()) {
      break;
    }
    const std::string interim = head->forwarded();
    buffer.erase(0, head_size);
    if (auto ec = co_await client.stream->write_all(interim); ec) {
      co_return ec;
    }
  }

  const auto framing = head->framing(head_method);
  std::optional<BodyReader> body;
  std::optional<std::size_t> taken;
  if (framing) {
    body.emplace(*framing);
    taken = body->take(std::string_view(buffer).substr(head_size));
  }
  if (!taken) {
    state.failure = name + " sent a response that is not valid HTTP/1.1";
    co_return malformed();
  }
  std::string out = head->forwarded();
  out.append(buffer, head_size, *taken);
  std::string().swap(buffer);  // what followed the body is no part of the response
  state.final_sent = true;
  if (auto ec = co_await client.stream->write_all(out); ec) {
    co_return ec;
  }
  std::string().swap(out);

  // Between two TCP sockets the body moves as a tunnel's bytes do: only the chunked coding's
  // framing is read, and the data of each chunk is moved without being seen.
  tcp::socket* from = origin.stream->tcp_socket();
  tcp::socket* to = client.stream->tcp_socket();
  const bool direct = from != nullptr && to != nullptr;
  if (direct && framing->kind == BodyFraming::until_close) {
    auto moving = move_body(*from, *to, std::nullopt, splice);
    co_return co_await std::move(moving);
  }
  std::string chunk;
  while (!body->done()) {
    if (const std::uint64_t opaque = body->opaque_left(); direct && opaque > 0) {
      auto moving = move_body(*from, *to, opaque, splice);
      if (auto ec = co_await std::move(moving); ec) {
        co_return ec;
      }
      body->skip(opaque);
      continue;
    }
    if (chunk.empty()) {
      chunk.resize(transfer_chunk);
    }
    auto [ec, n] = co_await origin.stream->read_some(std::span<char>(chunk.data(), chunk.size()));
    if (ec) {
      co_return ec;
    }
    if (n == 0) {
      co_return body->ends_at_close() ? error_code() : error_code(asio::error::eof);
    }
    const auto part = body->take(std::string_view(chunk.data(), n));
    if (!part) {
      co_return malformed();
    }
    if (auto written = co_await client.stream->write_all(std::string_view(chunk.data(), *part)); written) {
      co_return written;
    }
  }
  co_return error_code();
}

// The exchange is over once the response ended, or once the request failed.
bool ends_exchange(std::size_t which, const error_code& error) { return which == 1 || error; }

}  // namespace

asio::awaitable<void> exchange(ClientConn& client, std::unique_ptr<ByteStream> origin, std::string head,
                               Request request, const ServeOptions& options) {
  BodyReader body(request.body);
  ResponseState state;
  bool bad_body = false;
  ClientConn origin_conn{std::move(origin), {}};
  {
    bool by_client = false;
    auto sending = send_request(client, *origin_conn.stream, std::move(head), body, by_client);
    auto passing = pass_response(client, origin_conn, request.head_method, request.origin, options.splice, state);
    auto exchanging = runtime::run_both(std::move(sending), std::move(passing), ends_exchange);
    const runtime::BothEnded ended = co_await std::move(exchanging);
    const error_code& request_error = ended.errors[0];
    if (ended.stopped[1]) {
      state.failure.clear();  // the request failed first: what the stopped response side saw after it does not count
    }
    if (!state.final_sent && state.failure.empty() && request_error) {
      if (!by_client) {
        state.failure = "sending the request to " + request.origin + " failed: " + request_error.message();
      } else if (request_error == malformed()) {
        bad_body = true;
      }
    }
  }
  origin_conn = ClientConn();
  std::string reply;
  if (bad_body) {
    reply = response(400, "Bad Request", "lanternquill: the request's chunked body is malformed\n");
  } else if (!state.final_sent && !state.failure.empty()) {
    reply = response(502, "Bad Gateway", "lanternquill: " + state.failure + "\n");
  }
  auto closing = reply_and_close(client, std::move(reply), options);
  co_await std::move(closing);
}

}  // namespace lanternquill::proxy::detail
