// The server side of TLS over any ByteStream, on OpenSSL memory buffers: a relayed connection is
// served inside it as a local one is served over TCP.
#pragma once

#include "proxy/stream.hpp"
#include "proxy/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace lanternquill::proxy {

/// A TLS server stream over a transport stream. `handshake` first; after it succeeded the stream
/// is a ByteStream of the application bytes:
/// - `read_some` gives decrypted bytes, passing over records that carry none (session tickets,
///   key updates); the peer's close_notify is the end of the stream; the transport's end without
///   a close_notify is `boost::asio::ssl::error::stream_truncated`.
/// - `write_all` completes once the records holding all the bytes were written to the transport.
/// - `shutdown_send` is one-way: it sends close_notify and then ends the transport's sending
///   half, while reading goes on until the peer's own end.
/// Every TLS failure is an error in Asio's SSL category; failures are lasting (a stream that
/// failed gives the same error for every later operation of that direction).
///
/// One read and one write may be in progress together, as ByteStream allows, also from
/// different threads: the TLS state is guarded, and the transport gets one write at a time
/// (records and alerts made while reading go out in order with those made while writing).
class TlsStream final : public ByteStream {
 public:
  /// A stream that will serve TLS with `acceptor`'s configuration (which it shares) on
  /// `transport`, which it owns.
  TlsStream(std::unique_ptr<ByteStream> transport, const TlsAcceptor& acceptor);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  /// Runs the server handshake to its end. On failure the alert OpenSSL made, if any, is sent
  /// and the error returned; the stream is then of no further use.
  boost::asio::awaitable<boost::system::error_code> handshake();

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override;
  boost::asio::awaitable<boost::system::error_code> shutdown_send() override;
  /// Fails the stream and closes the transport, without a close_notify.
  void close() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lanternquill::proxy
