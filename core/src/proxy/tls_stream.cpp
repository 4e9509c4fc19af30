// TLS on memory buffers: OpenSSL reads the transport's bytes from one memory BIO and writes its
// records into another, which is flushed to the transport. A read (which may make records: key
// update replies, alerts) and a write may both have records to flush; one of them at a time
// writes to the transport, and it writes until the BIO is empty, so records leave in the order
// they were made.
#include "proxy/detail/tls_stream.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace lanternquill::proxy {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Notice;

constexpr std::size_t transport_read_size = 32768;
// Plaintext given to OpenSSL per flush: two full records, so a write waits for the transport
// (back-pressure) before more is encrypted.
constexpr std::size_t write_batch = 32768;

// The OpenSSL failure behind a failed call, as Asio's streams report it.
error_code ssl_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return asio::ssl::error::unexpected_result;
  }
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

struct TlsStream::State {
  std::unique_ptr<ByteStream> transport;
  SSL* ssl = nullptr;
  BIO* incoming = nullptr;  // owned by `ssl`
  BIO* outgoing = nullptr;  // owned by `ssl`
  std::unique_ptr<char[]> read_buffer;

  std::mutex mutex;  // guards everything below and every call on `ssl`
  error_code broken;       // a TLS failure: every later operation gives it
  error_code read_error;   // the transport's read failure or its end without close_notify
  error_code write_error;  // the transport's write failure
  bool sent_close = false;   // our close_notify was made
  bool flushing = false;     // someone writes records to the transport
  std::vector<std::shared_ptr<Notice>> flush_waiters;

  ~State() { SSL_free(ssl); }

  // The records OpenSSL made and nobody took yet. Under the lock.
  std::string take_output() {
    std::string bytes(BIO_ctrl_pending(outgoing), '\0');
    if (!bytes.empty()) {
      const int n = BIO_read(outgoing, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      bytes.resize(static_cast<std::size_t>(std::max(n, 0)));
    }
    return bytes;
  }

  // Ends a flush (under the lock); the waiters are woken by the caller, outside it.
  std::vector<std::shared_ptr<Notice>> end_flush() {
    flushing = false;
    std::vector<std::shared_ptr<Notice>> waiters;
    waiters.swap(flush_waiters);
    return waiters;
  }
};

namespace {

void wake_all(std::vector<std::shared_ptr<Notice>> waiters) {
  for (auto& waiter : waiters) {
    waiter->finish({});
  }
}

// Ends the flush of a flusher that was cancelled in the middle of a transport write: a record
// may be half written, so the sending direction is unusable from then on.
class FlushGuard {
 public:
  explicit FlushGuard(TlsStream::State& state) : state_(&state) {}
  FlushGuard(const FlushGuard&) = delete;
  FlushGuard& operator=(const FlushGuard&) = delete;
  ~FlushGuard() {
    if (state_ == nullptr) {
      return;
    }
    std::vector<std::shared_ptr<Notice>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->write_error) {
        state_->write_error = asio::error::operation_aborted;
      }
      waiters = state_->end_flush();
    }
    wake_all(std::move(waiters));
  }
  void dismiss() noexcept { state_ = nullptr; }

 private:
  TlsStream::State* state_;
};

// Writes the pending records to the transport. With `wait`, returns once every record made
// before the call is written (or the transport failed); without it, a flush already under way
// is left to write them and the call returns at once.
asio::awaitable<error_code> flush(TlsStream::State& state, bool wait) {
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(state.mutex);
      if (state.write_error) {
        co_return state.write_error;
      }
      if (!state.flushing) {
        chunk = state.take_output();
        if (chunk.empty()) {
          co_return error_code();
        }
        state.flushing = true;
      } else if (!wait) {
        co_return error_code();
      }
    }
    if (chunk.empty()) {
      // Someone else is flushing: it writes until nothing is left, ours included.
      auto register_waiter = [&state](std::shared_ptr<Notice> waiter) {
        std::lock_guard lock(state.mutex);
        if (!state.flushing || state.write_error) {
          return true;
        }
        state.flush_waiters.push_back(std::move(waiter));
        return false;
      };
      co_await runtime::wait_for_notice(std::move(register_waiter));
      continue;
    }

    FlushGuard guard(state);
    for (;;) {
      const error_code ec = co_await state.transport->write_all(chunk);
      std::vector<std::shared_ptr<Notice>> waiters;
      {
        std::lock_guard lock(state.mutex);
        if (ec) {
          state.write_error = ec;
        } else {
          chunk = state.take_output();
        }
        if (ec || chunk.empty()) {
          waiters = state.end_flush();
        }
      }
      if (ec || chunk.empty()) {
        guard.dismiss();
        wake_all(std::move(waiters));
        co_return ec;
      }
    }
  }
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<ByteStream> transport, const TlsAcceptor& acceptor)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.transport = std::move(transport);
  if (!acceptor) {
    s.broken = asio::error::invalid_argument;
    return;
  }
  ERR_clear_error();
  s.ssl = SSL_new(acceptor.native());
  BIO* incoming = s.ssl != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  BIO* outgoing = incoming != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  if (outgoing == nullptr) {
    s.broken = ssl_failure();
    BIO_free(incoming);
    SSL_free(s.ssl);
    s.ssl = nullptr;
    return;
  }
  // An empty buffer means "no bytes yet", not the end of the stream.
  BIO_ctrl(incoming, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  BIO_ctrl(outgoing, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  SSL_set_bio(s.ssl, incoming, outgoing);
  s.incoming = incoming;
  s.outgoing = outgoing;
  SSL_set_options(s.ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(s.ssl);
}

TlsStream::~TlsStream() = default;

namespace {

// Reads once from the transport into OpenSSL's input: false (with the error recorded) when the
// transport failed or ended.
asio::awaitable<bool> feed(TlsStream::State& s) {
  if (!s.read_buffer) {
    s.read_buffer = std::make_unique<char[]>(transport_read_size);
  }
  auto [ec, n] = co_await s.transport->read_some(std::span<char>(s.read_buffer.get(), transport_read_size));
  std::lock_guard lock(s.mutex);
  if (!ec && n == 0) {
    ec = asio::ssl::error::stream_truncated;
  }
  if (ec) {
    s.read_error = ec;
    co_return false;
  }
  BIO_write(s.incoming, s.read_buffer.get(), static_cast<int>(n));
  co_return true;
}

}  // namespace

asio::awaitable<error_code> TlsStream::handshake() {
  State& s = *state_;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.broken) {
        co_return s.broken;
      }
      ERR_clear_error();
      const int result = SSL_do_handshake(s.ssl);
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, result);
      if (error == SSL_ERROR_NONE) {
        done = true;
      } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        s.broken = ssl_failure();
      }
    }
    // Our flight (or the alert of a failure) goes out before we wait for the peer's.
    const error_code flushed = co_await flush(s, true);
    {
      std::lock_guard lock(s.mutex);
      if (s.broken) {
        co_return s.broken;
      }
    }
    if (flushed) {
      co_return flushed;
    }
    if (done) {
      co_return error_code();
    }
    if (!co_await feed(s)) {
      std::lock_guard lock(s.mutex);
      co_return s.read_error;
    }
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsStream::read_some(std::span<char> into) {
  State& s = *state_;
  if (into.empty()) {
    co_return std::pair{error_code(), std::size_t{0}};
  }
  for (;;) {
    std::size_t got = 0;
    bool ended = false;
    bool want_read = false;
    bool has_output = false;
    error_code failed;
    {
      std::lock_guard lock(s.mutex);
      if (s.broken) {
        co_return std::pair{s.broken, std::size_t{0}};
      }
      ERR_clear_error();
      const int result = SSL_read_ex(s.ssl, into.data(), into.size(), &got);
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, result);
      switch (error) {
        case SSL_ERROR_NONE:
          break;
        case SSL_ERROR_ZERO_RETURN:
          ended = true;  // the peer's close_notify
          break;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          // A record without application bytes (a ticket, a key update), or half a record.
          want_read = true;
          failed = s.read_error;
          break;
        default:
          s.broken = ssl_failure();
          failed = s.broken;
          break;
      }
      has_output = BIO_ctrl_pending(s.outgoing) > 0;
    }
    if (has_output) {
      // A key update reply or an alert; a write under way takes it along instead.
      co_await flush(s, false);
    }
    if (failed) {
      co_return std::pair{failed, std::size_t{0}};
    }
    if (got > 0 || ended) {
      co_return std::pair{error_code(), got};
    }
    if (want_read && !co_await feed(s)) {
      std::lock_guard lock(s.mutex);
      co_return std::pair{s.read_error, std::size_t{0}};
    }
  }
}

asio::awaitable<error_code> TlsStream::write_all(std::string_view bytes) {
  State& s = *state_;
  for (std::size_t offset = 0; offset < bytes.size();) {
    error_code failed;
    {
      std::lock_guard lock(s.mutex);
      if (s.broken) {
        co_return s.broken;
      }
      if (s.write_error) {
        co_return s.write_error;
      }
      if (s.sent_close) {
        co_return error_code(asio::error::shut_down);
      }
      ERR_clear_error();
      std::size_t written = 0;
      const int result = SSL_write_ex(s.ssl, bytes.data() + offset, std::min(bytes.size() - offset, write_batch), &written);
      if (result == 1) {
        offset += written;
      } else {
        // Memory buffers never ask to wait, and renegotiation is off: any other answer is a
        // failure.
        const int error = SSL_get_error(s.ssl, result);
        s.broken = error == SSL_ERROR_SSL ? ssl_failure() : error_code(asio::ssl::error::unexpected_result);
        failed = s.broken;
      }
    }
    const error_code flushed = co_await flush(s, true);
    if (failed) {
      co_return failed;
    }
    if (flushed) {
      co_return flushed;
    }
  }
  co_return error_code();
}

asio::awaitable<error_code> TlsStream::shutdown_send() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.broken) {
      co_return s.broken;
    }
    if (s.write_error) {
      co_return s.write_error;
    }
    if (!s.sent_close) {
      s.sent_close = true;
      ERR_clear_error();
      // Sends close_notify only; the peer's is read by read_some like any other record.
      if (SSL_shutdown(s.ssl) < 0) {
        s.broken = ssl_failure();
        co_return s.broken;
      }
    }
  }
  if (const error_code flushed = co_await flush(s, true); flushed) {
    co_return flushed;
  }
  co_return co_await s.transport->shutdown_send();
}

void TlsStream::close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.broken) {
      s.broken = asio::error::operation_aborted;
    }
  }
  s.transport->close();
}

}  // namespace lanternquill::proxy
