#include "runtime/pipe.hpp"
#include "runtime/async.hpp"
#include "support/pattern.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <random>

namespace lanternquill {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::PipeEnd;

// A task started on the test's context; `done` once it ended.
template <class T>
struct Started {
  bool done = false;
  std::exception_ptr failure;
  T value{};
};

template <class T>
std::shared_ptr<Started<T>> start(asio::io_context& io, asio::awaitable<T> task,
                                  asio::cancellation_slot slot = asio::cancellation_slot()) {
  auto started = std::make_shared<Started<T>>();
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(slot, [started](std::exception_ptr failure, T value) {
                   started->done = true;
                   started->failure = failure;
                   started->value = std::move(value);
                 }));
  return started;
}

asio::awaitable<std::pair<error_code, std::string>> read_up_to(PipeEnd& end, std::size_t n) {
  std::string buffer(n, '\0');
  auto [ec, got] = co_await end.read_some(std::span<char>(buffer.data(), buffer.size()));
  buffer.resize(got);
  co_return std::pair{ec, std::move(buffer)};
}

// Steps are run with poll(): after it, every task that could go on has gone as far as it can,
// so "still waiting" is a fact, not a matter of timing.
class PipeTest : public ::testing::Test {
 protected:
  auto read(PipeEnd& end, std::size_t n) {
    auto started = start(io_, read_up_to(end, n));
    io_.poll();
    return started;
  }
  auto write(PipeEnd& end, const std::string& bytes) {
    auto started = start(io_, end.write_all(bytes));
    io_.poll();
    return started;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
};

TEST_F(PipeTest, AWriteWaitsOnceTheBufferHolds65536Bytes) {
  auto [a, b] = runtime::make_pipe();
  const std::string block = testing::pattern(65536);
  auto filled = write(*a, block);
  ASSERT_TRUE(filled->done);
  EXPECT_FALSE(filled->value);

  const std::string one = "x";
  auto waiting = write(*a, one);
  EXPECT_FALSE(waiting->done);

  auto first = read(*b, 1);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->value.second, block.substr(0, 1));
  io_.poll();
  EXPECT_TRUE(waiting->done);

  auto rest = read(*b, 70000);
  ASSERT_TRUE(rest->done);
  EXPECT_EQ(rest->value.second, block.substr(1) + "x");
}

TEST_F(PipeTest, AWriteLargerThanTheBufferGoesInAsRoomAppears) {
  auto [a, b] = runtime::make_pipe(8);
  const std::string bytes = "abcdefghijkl";
  auto writing = write(*a, bytes);
  EXPECT_FALSE(writing->done);
  auto first = read(*b, 5);
  EXPECT_EQ(first->value.second, "abcde");
  io_.poll();
  // The writer put the last 4 bytes into the room the read made.
  EXPECT_TRUE(writing->done);
  EXPECT_EQ(read(*b, 100)->value.second, "fghijkl");
}

TEST_F(PipeTest, EachDirectionEndsOnItsOwn) {
  auto [a, b] = runtime::make_pipe();
  const std::string tail = "tail";
  write(*a, tail);
  auto waiting = read(*a, 10);  // a reads the other direction, which goes on
  start(io_, a->shutdown_send());
  io_.poll();
  EXPECT_EQ(read(*b, 100)->value.second, "tail");
  auto end = read(*b, 100);
  ASSERT_TRUE(end->done);
  EXPECT_FALSE(end->value.first);
  EXPECT_EQ(end->value.second, "");
  // The end stays the end, and a's own writes now fail.
  EXPECT_EQ(read(*b, 100)->value.second, "");
  const std::string late = "late";
  EXPECT_EQ(write(*a, late)->value, asio::error::shut_down);

  EXPECT_FALSE(waiting->done);
  const std::string back = "back";
  EXPECT_FALSE(write(*b, back)->value);
  EXPECT_EQ(waiting->value.second, "back");
  // A read that waits is ended by the shutdown.
  auto pending = read(*a, 10);
  EXPECT_FALSE(pending->done);
  start(io_, b->shutdown_send());
  io_.poll();
  ASSERT_TRUE(pending->done);
  EXPECT_FALSE(pending->value.first);
  EXPECT_EQ(pending->value.second, "");
}

TEST_F(PipeTest, ADroppedEndEndsItsSendingHalfAndRefusesWrites) {
  {
    // Bytes written before the drop are still read, then the end of the stream.
    auto [a, b] = runtime::make_pipe();
    const std::string bytes = "last words";
    write(*a, bytes);
    auto pending = read(*a, 10);
    a.reset();
    io_.poll();
    // a's own read that was still waiting ended with it.
    ASSERT_TRUE(pending->done);
    EXPECT_EQ(pending->value.first, asio::error::operation_aborted);
    EXPECT_EQ(read(*b, 4)->value.second, "last");
    EXPECT_EQ(read(*b, 100)->value.second, " words");
    EXPECT_EQ(read(*b, 100)->value.second, "");
    const std::string reply = "reply";
    EXPECT_EQ(write(*b, reply)->value, asio::error::broken_pipe);
  }
  {
    // A waiting read sees the end; a write waiting for room fails.
    auto [a, b] = runtime::make_pipe(4);
    auto reading = read(*b, 10);
    const std::string bytes = "0123456789";
    auto writing = write(*b, bytes);
    EXPECT_FALSE(reading->done);
    EXPECT_FALSE(writing->done);
    a.reset();
    io_.poll();
    ASSERT_TRUE(reading->done);
    EXPECT_FALSE(reading->value.first);
    EXPECT_EQ(reading->value.second, "");
    ASSERT_TRUE(writing->done);
    EXPECT_EQ(writing->value, asio::error::broken_pipe);
  }
}

TEST_F(PipeTest, CancelledWaitsLoseNothing) {
  auto [a, b] = runtime::make_pipe(4);
  asio::cancellation_signal cancel_read;
  auto reading = start(io_, read_up_to(*b, 10), cancel_read.slot());
  io_.poll();
  cancel_read.emit(asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_TRUE(reading->done);
  EXPECT_TRUE(runtime::is_cancellation(reading->failure));

  // A cancelled write keeps what it put in; the pipe goes on working.
  const std::string bytes = "abcdefgh";
  asio::cancellation_signal cancel_write;
  auto writing = start(io_, a->write_all(bytes), cancel_write.slot());
  io_.poll();
  cancel_write.emit(asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_TRUE(writing->done);
  EXPECT_TRUE(runtime::is_cancellation(writing->failure));
  EXPECT_EQ(read(*b, 10)->value.second, "abcd");
  const std::string more = "ij";
  EXPECT_FALSE(write(*a, more)->value);
  EXPECT_EQ(read(*b, 10)->value.second, "ij");
}

TEST_F(PipeTest, WaitsPendingWhenTheirContextGoesAwayAreAbandoned) {
  auto [a, b] = runtime::make_pipe(4);
  const std::string bytes = "0123456789";
  {
    asio::io_context other;
    start(other, read_up_to(*b, 10));
    start(other, b->write_all(bytes));  // waits for room towards a
    other.poll();
  }
  // The ends outlive the context: waking its waiters touches nothing of it.
  EXPECT_EQ(read(*a, 10)->value.second, "0123");
  const std::string hello = "hello";
  auto writing = write(*a, hello);
  EXPECT_EQ(read(*b, 10)->value.second, "hell");
  io_.poll();
  EXPECT_TRUE(writing->done);
  a.reset();
  EXPECT_EQ(read(*b, 10)->value.second, "o");
  EXPECT_EQ(read(*b, 10)->value.second, "");
}

// Every end reads and writes at once, each operation from its own thread.
TEST(PipeThreads, BothEndsCarryBytesBothWaysFromFourThreads) {
  runtime::Runtime runtime(4);
  auto [a, b] = runtime::make_pipe();
  const std::string from_a = testing::pattern(4 << 20, 1);
  const std::string from_b = testing::pattern(4 << 20, 2);

  auto send = [](PipeEnd& end, const std::string& bytes, unsigned seed) -> asio::awaitable<error_code> {
    std::minstd_rand random(seed);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 50000);
      if (auto ec = co_await end.write_all(std::string_view(bytes).substr(at, n)); ec) {
        co_return ec;
      }
      at += n;
    }
    co_return co_await end.shutdown_send();
  };
  auto receive = [](PipeEnd& end) -> asio::awaitable<std::string> {
    std::string out;
    std::string buffer(40000, '\0');
    for (;;) {
      auto [ec, n] = co_await end.read_some(std::span<char>(buffer.data(), buffer.size()));
      if (ec || n == 0) {
        co_return out;
      }
      out.append(buffer, 0, n);
    }
  };
  auto on = [&runtime] { return asio::make_strand(runtime.executor()); };
  auto sent_a = asio::co_spawn(on(), send(*a, from_a, 1), asio::use_future);
  auto sent_b = asio::co_spawn(on(), send(*b, from_b, 2), asio::use_future);
  auto got_a = asio::co_spawn(on(), receive(*a), asio::use_future);
  auto got_b = asio::co_spawn(on(), receive(*b), asio::use_future);
  for (auto* sent : {&sent_a, &sent_b}) {
    ASSERT_EQ(sent->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(sent->get());
  }
  ASSERT_EQ(got_a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(got_b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(got_b.get() == from_a);
  EXPECT_TRUE(got_a.get() == from_b);
}

}  // namespace
}  // namespace lanternquill
