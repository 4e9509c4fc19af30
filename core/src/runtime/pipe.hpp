// An in-memory two-way byte pipe: two connected ends with a bounded buffer in each direction,
// read and written as a socket's. A relayed connection's bytes reach its proxy handler through
// one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace lanternquill::runtime {

/// The buffer of each direction of a pipe made with the default capacity.
inline constexpr std::size_t pipe_capacity = 65536;

/// One end of a pipe. What one end writes, the other end reads, in order.
///
/// - A write waits while the buffer towards the other end is full; it puts in what fits as room
///   appears and completes once all its bytes are in the buffer.
/// - A read gives what is buffered (at most the size asked for), waiting while nothing is; once
///   the other end shut down its sending half or was destroyed, and the buffer is drained, it
///   gives the end of the stream (zero bytes, no error).
/// - A write after the other end was destroyed fails with `broken_pipe` (bytes it had not read
///   are dropped); a write after this end's own `shutdown_send` fails with `shut_down`.
/// - Destroying an end ends its sending half and drops its reading half. An operation of its own
///   still in progress then ends without touching it again (a read with `operation_aborted`, a
///   write with `shut_down`), as a socket's do.
///
/// Thread-safe: the two ends may be used from different executors and threads at once, and on
/// one end one read and one write may be in progress together. Waits are cancellable through the
/// caller's cancellation slot (a cancelled write keeps the bytes it already put in); a wait still
/// pending when its runtime shuts down is abandoned with it.
class PipeEnd final {
 public:
  struct Shared;

  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  /// Reads what is buffered, at least one byte, into `into`; zero bytes and no error at the end.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into);
  /// Writes all of `bytes` (which stay valid until the write completes).
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);
  /// Ends this end's sending half: the other end reads the end of the stream after the bytes
  /// still buffered. Never fails; a second call changes nothing.
  boost::asio::awaitable<boost::system::error_code> shutdown_send();
  /// Does at once what destroying the end does; the end stays to be destroyed later.
  void close();
  /// True once the other end was closed or destroyed before it shut its sending half down: the
  /// end of the stream that reads give is then no orderly end, as a reset is not on a socket.
  [[nodiscard]] bool ended_abruptly() const;

 private:
  friend std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(std::size_t capacity);
  PipeEnd(std::shared_ptr<Shared> shared, int side) noexcept : shared_(std::move(shared)), side_(side) {}

  std::shared_ptr<Shared> shared_;
  int side_;
};

/// A new pipe with `capacity` bytes of buffer in each direction (at least 1), and its two ends.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(std::size_t capacity = pipe_capacity);

}  // namespace lanternquill::runtime
