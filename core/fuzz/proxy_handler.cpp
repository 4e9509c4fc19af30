// Fuzzes the whole connection handler over a scripted client stream with a fake dial. The first
// byte chooses the settings and the dial's answer; the rest is a sequence of chunks, each a
// length byte and that many bytes, handed to the handler one chunk per read.
//
// Checked for every input: the handler never holds more than the head limit plus one read before
// it answers or dials, and with a password it never dials unless the client gave it.
#include "proxy/handler.hpp"
#include "proxy/detail/head.hpp"
#include "proxy/scripted_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>

using namespace lanternquill;

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct DialState {
  std::shared_ptr<testing::Transcript> client;
  std::optional<proxy::UpstreamError> failure;
  std::size_t read_at_dial = 0;
  int dials = 0;
};

boost::asio::awaitable<boost::system::result<std::unique_ptr<proxy::ByteStream>, proxy::UpstreamError>> fake_dial(
    std::shared_ptr<DialState> state, std::string, std::uint16_t) {
  ++state->dials;
  state->read_at_dial = state->client->read.size();
  if (state->failure) {
    co_return *state->failure;
  }
  co_return std::make_unique<testing::ScriptedStream>(std::vector<std::string>{"upstream bytes"},
                                                      std::make_shared<testing::Transcript>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  std::vector<std::string> chunks;
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = data[at++];
    const std::size_t take = std::min(length, size - at);
    // A length byte of 255 stands for a long run of its next byte, to reach the head limit.
    if (length == 255 && take > 0) {
      chunks.emplace_back(20000, static_cast<char>(data[at]));
      at += 1;
      continue;
    }
    chunks.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }

  auto client = std::make_shared<testing::Transcript>();
  auto state = std::make_shared<DialState>();
  state->client = client;
  if ((flags & 0x02U) != 0) {
    state->failure = proxy::UpstreamError{static_cast<proxy::UpstreamError::Kind>((flags >> 2U) % 3U), "refused"};
  }
  proxy::ConnectionSettings settings;
  if ((flags & 0x01U) != 0) {
    settings.password = "pw";
  }
  proxy::ServeOptions options;
  options.dialer = [state](std::string host, std::uint16_t port) { return fake_dial(state, std::move(host), port); };
  UpstreamProvider provider = [] { return Upstream{"Phone", std::string("lo"), std::nullopt, "advice"}; };

  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        proxy::serve_client(std::make_unique<testing::ScriptedStream>(std::move(chunks), client),
                                            settings, provider, options),
                        boost::asio::detached);
  io.run();

  // Bytes read before the first reply.
  std::size_t before_reply = 0;
  for (const auto& event : client->events) {
    if (event.rfind("write:", 0) == 0) {
      break;
    }
    if (event.rfind("read:", 0) == 0) {
      before_reply += std::stoul(event.substr(5));
    }
  }
  check(before_reply <= 65535 + 16384);
  if (state->dials > 0) {
    check(state->dials == 1);
    check(state->read_at_dial <= 65535 + 16384);
    if (settings.password) {
      const std::string_view consumed(client->read.data(), state->read_at_dial);
      const bool http = consumed.find("Basic bGFudGVybnF1aWxsOnB3") != std::string_view::npos;
      const bool socks = consumed.find(std::string_view("\x01\x0clanternquill\x02pw", 17)) != std::string_view::npos;
      check(http || socks);
    }
  }
  return 0;
}
