/*
 * Tests the Listener over a Unix socket in a temporary directory: each accepted connection comes
 * out close-on-exec and non-blocking, cancelling a pending accept closes the listening socket, and
 * running out of descriptors leads to a paused retry. The last test swaps in its own accept
 * function through AcceptOptions to fake the failures and record when each try happened.
 */
#include "runtime/listener.hpp"

#include "runtime/async.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <vector>

namespace lanternquill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

struct Served {
  os::UnixAddress address;
  std::unique_ptr<Listener> listener;
};

// EXPECT is used rather than ASSERT because gtest's ASSERT macros need a void function.
Served listen_on(Runtime& rt, const testing::TempDir& dir) {
  auto address = os::unix_address((dir.path() / "l.sock").native()).value();
  auto fd = os::listen_unix(address);
  EXPECT_TRUE(fd);
  auto listener = Listener::make(rt.executor(), std::move(*fd));
  EXPECT_TRUE(listener) << listener.error().message();
  return {address, std::make_unique<Listener>(std::move(*listener))};
}

// Accepts once and reports the connection's flags.
asio::awaitable<int> accept_flags(Listener* listener) {
  auto connection = co_await listener->accept();
  // Encodes the flags as bits: 1 for close-on-exec and 2 for non-blocking, so 3 means both are
  // set.
  co_return (::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC ? 1 : 0) +
      (::fcntl(connection.get(), F_GETFL) & O_NONBLOCK ? 2 : 0);
}

TEST(Listener, HandsOutEachConnectionCloseOnExecAndNonBlocking) {
  Runtime rt(2);
  testing::TempDir dir;
  auto served = listen_on(rt, dir);
  for (int i = 0; i < 3; ++i) {
    // The client stays open until the accept has finished.
    auto client = os::connect_unix(served.address, 2s);
    ASSERT_TRUE(client);
    EXPECT_EQ(run_async(rt, accept_flags(served.listener.get())), 3);
  }
}

TEST(Listener, AWaitingAcceptIsCancelledAndClosesItsSocketWithIt) {
  Runtime rt(2);
  testing::TempDir dir;
  auto served = listen_on(rt, dir);
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  // The task owns the Served and its listener; the Signal's destructor fulfils the promise when
  // the frame is destroyed.
  auto task = spawn(rt.executor(), [](Served s, std::shared_ptr<std::promise<void>> e) -> asio::awaitable<void> {
    struct Signal {
      std::shared_ptr<std::promise<void>> e;
      ~Signal() { e->set_value(); }
    } signal{std::move(e)};
    const auto listener = std::move(s.listener);  // a local: gone before the signal
    co_await listener->accept();
  }(std::move(served), ended));
  // The address is rebuilt because served was moved into the task.
  const auto address = os::unix_address((dir.path() / "l.sock").native()).value();
  task.abort();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto refused = os::connect_unix(address, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_number(), ECONNREFUSED) << "the listening socket is closed";
}

// With no descriptor to be had, the queued connection waits; once descriptors are back, the
// next try after the pause takes it. Every failed try is followed by the pause, never a spin.
TEST(Listener, OutOfDescriptorsPausesAndServesTheQueuedConnectionLater) {
  Runtime rt(2);
  testing::TempDir dir;
  auto address = os::unix_address((dir.path() / "l.sock").native()).value();
  struct Calls {
    std::mutex mutex;
    int failing = 3;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto calls = std::make_shared<Calls>();
  AcceptOptions options;
  options.pause = 30ms;
  // Fails the first three tries with EMFILE, then does a real accept4 with the flags the listener
  // asks for. Each try records its time under the mutex, since tries run on runtime threads while
  // the test reads afterwards.
  options.accept = [calls](int listening, int flags) {
    std::lock_guard lock(calls->mutex);
    calls->at.push_back(std::chrono::steady_clock::now());
    if (calls->failing > 0) {
      --calls->failing;
      errno = EMFILE;
      return -1;
    }
    return ::accept4(listening, nullptr, nullptr, flags);
  };
  auto listener = Listener::make(rt.executor(), os::listen_unix(address).value(), options);
  ASSERT_TRUE(listener);
  auto client = os::connect_unix(address, 2s);
  ASSERT_TRUE(client);
  EXPECT_EQ(run_async(rt, accept_flags(&*listener)), 3);

  std::lock_guard lock(calls->mutex);
  ASSERT_EQ(calls->at.size(), 4U) << "three failed tries, then the connection";
  for (std::size_t i = 1; i < calls->at.size(); ++i) {
    // Each gap between consecutive tries must be at least the 30 ms pause.
    EXPECT_GE(calls->at[i] - calls->at[i - 1], 30ms) << "try " << i << " came before the pause ended";
  }
}

}  // namespace
}  // namespace lanternquill::runtime
