// Fuzzes the TLS server stream with the bytes a client could send: a sequence of chunks, each a
// length byte and that many bytes, handed to the stream one chunk per transport read.
//
// Checked for every input: the handshake and the reads after it end (the transport's end is
// reached without a hang), and a failed handshake leaves a stream whose every later operation
// fails.
#include "proxy/scripted_stream.hpp"
#include "proxy/detail/tls_stream.hpp"
#include "support/test_certificates.hpp"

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

const proxy::TlsAcceptor& acceptor() {
  static const proxy::TlsAcceptor made = [] {
    testing::TestCa ca;
    return testing::test_acceptor(ca.issue({"phone1.tunnel.test"}));
  }();
  return made;
}

boost::asio::awaitable<void> exercise(std::unique_ptr<proxy::TlsStream> stream, bool& ended) {
  const boost::system::error_code handshake = co_await stream->handshake();
  std::string buffer(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await stream->read_some(std::span<char>(buffer.data(), buffer.size()));
    if (handshake) {
      check(ec.failed());
    }
    if (ec || n == 0) {
      break;
    }
  }
  const boost::system::error_code written = co_await stream->write_all("reply");
  if (handshake) {
    check(written.failed());
  }
  co_await stream->shutdown_send();
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = data[at++];
    const std::size_t take = std::min(length, size - at);
    chunks.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  auto transcript = std::make_shared<testing::Transcript>();
  auto stream = std::make_unique<proxy::TlsStream>(
      std::make_unique<testing::ScriptedStream>(std::move(chunks), transcript), acceptor());
  bool ended = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, exercise(std::move(stream), ended), boost::asio::detached);
  io.run();
  check(ended);
  return 0;
}
