// Test support: a byte stream whose reads return a script of chunks, one chunk (or what fits of
// it) per read, then the end of the stream (or a reset, or nothing ever again, as a peer that
// keeps its connection open); what the handler writes is recorded with the order of reads and
// writes.
#pragma once

#include "proxy/handler.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/error.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill::testing {

/// What happened on a scripted stream, kept after the stream itself is gone.
struct Transcript {
  std::string written;
  std::string read;                 // every byte handed out by reads
  std::vector<std::string> events;  // "read:<n>", "write:<bytes>", "shutdown"
  bool shut_down = false;
};

class ScriptedStream final : public proxy::ByteStream {
 public:
  enum class End { eof, reset, hang };

  ScriptedStream(std::vector<std::string> chunks, std::shared_ptr<Transcript> transcript, End end = End::eof)
      : chunks_(chunks.begin(), chunks.end()), transcript_(std::move(transcript)), end_(end) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    while (!chunks_.empty() && chunks_.front().empty()) {
      chunks_.pop_front();
    }
    if (closed_) {
      co_return std::pair{boost::system::error_code(boost::asio::error::operation_aborted), std::size_t{0}};
    }
    if (chunks_.empty()) {
      if (end_ == End::hang) {
        // Until the reader gives up, or the stream is closed.
        const auto executor = co_await boost::asio::this_coro::executor;
        hang_.emplace(executor, std::chrono::hours(1));
        co_await hang_->async_wait();
        co_return std::pair{boost::system::error_code(boost::asio::error::operation_aborted), std::size_t{0}};
      }
      if (end_ == End::reset) {
        co_return std::pair{boost::system::error_code(boost::asio::error::connection_reset), std::size_t{0}};
      }
      co_return std::pair{boost::system::error_code(), std::size_t{0}};
    }
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min(into.size(), chunk.size());
    std::copy_n(chunk.data(), n, into.data());
    transcript_->read.append(chunk, 0, n);
    transcript_->events.push_back("read:" + std::to_string(n));
    chunk.erase(0, n);
    co_return std::pair{boost::system::error_code(), n};
  }

  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override {
    transcript_->written.append(bytes);
    transcript_->events.push_back("write:" + std::string(bytes));
    co_return boost::system::error_code();
  }

  boost::asio::awaitable<boost::system::error_code> shutdown_send() override {
    transcript_->shut_down = true;
    transcript_->events.push_back("shutdown");
    co_return boost::system::error_code();
  }

  void close() override {
    closed_ = true;
    if (hang_) {
      hang_->cancel();
    }
  }

 private:
  std::optional<runtime::Timer> hang_;
  bool closed_ = false;
  std::deque<std::string> chunks_;
  std::shared_ptr<Transcript> transcript_;
  End end_;
};

}  // namespace lanternquill::testing
