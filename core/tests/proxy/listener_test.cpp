/*
 * These tests run proxy::listen as a coroutine on a runtime, with a RecordingHost that queues each
 * listener report for the test to wait on. start() spawns the listener, and stop() aborts it and
 * waits until the coroutine frame is destroyed. A report with no error marks a successful bind, so
 * each test waits for that report before it connects. The tests cover retries on a busy or shared
 * port, the request time limit, ending connections on abort, and how tunnels and bursts of
 * connections leave the listener's task set.
 */
#include "proxy/listener.hpp"
#include "loopback_dial.hpp"
#include "runtime/runtime.hpp"
#include "sockets.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace lanternquill::proxy {
namespace {

using namespace std::chrono_literals;
using testing::TestListener;

// The engine's side of a listener: records the events it is sent, for the test to wait on.
class RecordingHost final : public ListenerHost {
 public:
  // std::get takes each event as the ListenerFailed alternative and throws std::bad_variant_access
  // for any other kind. The notify comes after the lock is released, so a woken next() can take
  // the lock at once.
  void send(Event event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::get<Event::ListenerFailed>(event.value));
    }
    changed_.notify_all();
  }

  UpstreamProvider upstream_provider(const std::string& udid) override {
    return [udid] { return Upstream{udid, std::string("lo"), std::nullopt, "advice"}; };
  }

  /// The next report, waiting at most `limit`.
  std::optional<Event::ListenerFailed> next(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    // The predicate also covers reports queued before the call and spurious wakeups. A false
    // return means the limit passed with the queue still empty.
    if (!changed_.wait_for(lock, limit, [&] { return !events_.empty(); })) {
      return std::nullopt;
    }
    auto event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event::ListenerFailed> events_;
};

// Runs the listener and tells when its frame (and with it the listening socket) is gone.
boost::asio::awaitable<void> run_listener(std::shared_ptr<ListenerHost> host, std::uint16_t port, ListenOptions options,
                                          std::shared_ptr<std::promise<void>> ended) {
  struct Signal {
    std::shared_ptr<std::promise<void>> ended;
    // This runs when the frame is destroyed, both when listen ends by itself and when the task is
    // aborted, so stop() can tell that the port is released.
    ~Signal() { ended->set_value(); }
  } signal{std::move(ended)};
  auto listening = proxy::listen(std::move(host), "phone-1", port, std::move(options));
  co_await std::move(listening);
}

class ListenerTest : public ::testing::Test {
 protected:
  void start(ListenOptions options = {}) {
    // Every listener dials through the test's loopback facilities, whatever options the test
    // passed.
    options.serve.dial = testing::loopback_dial();
    ended_ = std::make_shared<std::promise<void>>();
    gone_ = ended_->get_future();
    task_ = runtime::spawn(runtime_.executor(), run_listener(host_, port_, std::move(options), ended_));
  }

  void stop() {
    // The ASSERT only leaves stop() itself, not the calling test. It waits up to 5 s for Signal's
    // destructor, so the port is known to be free afterwards.
    task_.abort();
    ASSERT_EQ(gone_.wait_for(5s), std::future_status::ready);
  }

  // Declared first, so it is destroyed last, after task_ has aborted the listener.
  runtime::Runtime runtime_{4};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::uint16_t port_ = testing::free_port();
  std::shared_ptr<std::promise<void>> ended_;
  std::future<void> gone_;
  runtime::AbortOnDrop task_;
};

TEST_F(ListenerTest, ABusyPortIsReportedAfterEveryAttemptUntilItIsFree) {
  // The port is held before the listener starts, so its first bind attempt fails.
  auto holder = std::make_unique<TestListener>(16, "127.0.0.1", port_);
  ListenOptions options;
  options.retry_interval = 20ms;
  start(options);
  const std::string busy = "port " + std::to_string(port_) + " is busy: Address already in use (os error 98)";
  // Two reports with the same text show that one is sent after each failed attempt, not only after
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto event = host_->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->port, port_);
    EXPECT_EQ(event->error, busy);
  }
  holder.reset();
  std::optional<Event::ListenerFailed> event;
  // Busy reports may still be queued from before the holder was released. The loop skips them
  // until it reaches the one with no error.
  do {
    event = host_->next();
    ASSERT_TRUE(event);
  } while (event->error);
  EXPECT_EQ(event->port, port_);

  // Served on 127.0.0.1 only.
  const int client = testing::connect_to(port_);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(testing::send_all(client, "GET / HTTP/1.1\r\n\r\n"));
  // An origin-form GET / is answered with 400 by the proxy itself, which shows that the listener,
  // and no other socket, took the connection.
  EXPECT_EQ(testing::receive(client).substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  ::close(client);
  // connect_to returns -1 here, so nothing listens on 127.0.0.2.
  EXPECT_EQ(testing::connect_to(port_, "127.0.0.2"), -1);
  stop();
}

// A socket of another program of the same user, joining the port's group as SO_REUSEPORT allows.
int reuse_port_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when bind or listen fails. The second use below accepts that outcome.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ListenerTest, APortSharedByAnotherProgramIsBusyAndOneThatJoinsLaterGetsNothing) {
  // Held by a program that allows sharing: still busy for the phone's port.
  int other = reuse_port_listener(port_);
  ASSERT_GE(other, 0);
  ListenOptions options;
  options.retry_interval = 20ms;
  start(options);
  auto event = host_->next();
  ASSERT_TRUE(event);
  // The listener's bind is expected to fail even though the holder allows sharing.
  EXPECT_EQ(event->error, "port " + std::to_string(port_) + " is busy: Address already in use (os error 98)");
  ::close(other);
  do {
    event = host_->next();
    ASSERT_TRUE(event);
  } while (event->error);

  // Once the port is the phone's, a program that joins it gets none of its connections.
  other = reuse_port_listener(port_);
  // Each of 64 connections must be answered by the proxy, so none was handed to a socket that
  // joined the port.
  for (int i = 0; i < 64; ++i) {
    const int client = testing::connect_to(port_);
    ASSERT_GE(client, 0);
    timeval limit{10, 0};  // a connection handed to the other program would never be answered
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(testing::send_all(client, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(testing::receive(client).substr(0, 25), "HTTP/1.1 400 Bad Request\r") << i;
    ::close(client);
  }
  // A zero-timeout poll that returns 0 means no connection waits in the other socket's queue.
  if (other >= 0) {
    pollfd ready{other, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    ::close(other);
  }
  stop();
}

TEST_F(ListenerTest, AConnectionWithoutItsRequestInTimeIsEndedAndATunnelIsNot) {
  TestListener origin;
  std::thread echo([&] {
    const int fd = origin.accept();
    // The origin echoes two 4-byte messages, "ping" now and "pong" after the waiting clients have
    // been ended.
    testing::send_all(fd, testing::receive(fd, 4));
    testing::send_all(fd, testing::receive(fd, 4));
    ::close(fd);
  });
  ListenOptions options;
  options.serve.request_limit = 300ms;
  start(options);
  ASSERT_TRUE(host_->next());

  const int tunnel = testing::connect_to(port_);
  ASSERT_TRUE(testing::send_all(tunnel, "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\nping"));
  // The reply line with its blank line is 39 bytes: 9 for "HTTP/1.1 ", 4 for "200 ", 11 for each
  // of the two words and 4 for the two CR LF pairs. The 4 bytes after it are the echoed ping.
  EXPECT_EQ(testing::receive(tunnel, 39 + 4), "HTTP/1.1 200 Connection Established\r\n\r\nping");

  struct Waiting {
    const char* name;
    std::string sent;
  };
  const std::vector<Waiting> waiting = {
      {"silent", ""},
      {"half an HTTP head", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n"},
      {"a SOCKS5 greeting only", std::string("\x05\x01\x00", 3)},
  };
  std::vector<int> clients;
  for (const auto& w : waiting) {
    clients.push_back(testing::connect_to(port_));
    ASSERT_TRUE(w.sent.empty() || testing::send_all(clients.back(), w.sent));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(waiting[i].name);
    // The 20 s timeout only bounds a hang. Each client is expected to be ended within the 300 ms
    // limit.
    timeval limit{20, 0};
    ::setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string got = testing::receive(clients[i]);  // until the proxy ends it
    // Besides nothing, only the two-byte answer to the greeting may come before the proxy ends the
    // connection.
    EXPECT_TRUE(got.empty() || got == std::string("\x05\x00", 2)) << got;
    ::close(clients[i]);
  }
  // The tunnel is older than the limit and still carries bytes.
  ASSERT_TRUE(testing::send_all(tunnel, "pong"));
  EXPECT_EQ(testing::receive(tunnel, 4), "pong");
  ::close(tunnel);
  echo.join();
  stop();
}

TEST_F(ListenerTest, AbortingEndsOpenConnectionsAndFreesThePortAtOnce) {
  TestListener origin;
  std::thread server([&] {
    const int fd = origin.accept();
    // Sends until a send fails, which happens once the proxy's side is gone, so the thread ends
    // only after stop().
    const std::string chunk = testing::pattern(65536);
    while (testing::send_all(fd, chunk)) {
    }
    ::close(fd);
  });
  start();
  ASSERT_TRUE(host_->next());

  const int client = testing::connect_to(port_);
  ASSERT_TRUE(testing::send_all(client, "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\n"));
  const std::string start_of_download = testing::receive(client, 39 + 100000);
  ASSERT_EQ(start_of_download.size(), 39U + 100000U);

  stop();
  // The port can be bound again right away, and the client sees its connection end.
  TestListener again(16, "127.0.0.1", port_);
  EXPECT_EQ(again.port, port_);
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[65536];
  ssize_t n = 0;
  // Reads out whatever was buffered. The connection must end in EOF or a reset; a 5 s timeout
  // fails the check.
  do {
    n = ::recv(client, buffer, sizeof buffer, 0);
  } while (n > 0);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "errno " << errno;
  ::close(client);
  server.join();
}

// A tunnel outlives its connection's task, as a member of the port's set: the port still ends
// it (see above), and it leaves the set once both sides have closed.
TEST_F(ListenerTest, ATunnelIsHeldByThePortsSetUntilBothSidesClose) {
  // on_serving hands over the address of the listener's task set. The test reads through it only
  // before stop().
  std::promise<const runtime::TaskSet*> serving;
  auto tasks_known = serving.get_future();
  ListenOptions options;
  options.on_serving = [&serving](const runtime::TaskSet& tasks) { serving.set_value(&tasks); };
  TestListener origin;
  std::thread echo([&] {
    const int fd = origin.accept();
    testing::send_all(fd, testing::receive(fd, 4));
    // Reads until end of stream, so the origin closes only after the client's half-close has been
    // passed on.
    EXPECT_EQ(testing::receive(fd), "");  // until the client's end arrives
    ::close(fd);
  });
  start(options);
  ASSERT_TRUE(host_->next());
  const runtime::TaskSet* tasks = tasks_known.get();

  const int client = testing::connect_to(port_);
  ASSERT_TRUE(testing::send_all(client, "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\nping"));
  EXPECT_EQ(testing::receive(client, 39 + 4), "HTTP/1.1 200 Connection Established\r\n\r\nping");
  // A size of 1 after the handshake means the connection's task has ended and only the tunnel
  // remains in the set.
  EXPECT_TRUE(testing::eventually([&] { return tasks->size() == 1; })) << "the tunnel alone";
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(testing::receive(client), "") << "the origin's end reaches the client";
  echo.join();
  EXPECT_TRUE(testing::eventually([&] { return tasks->size() == 0; }));
  ::close(client);
  stop();
}

TEST_F(ListenerTest, ABurstOfConnectionsIsServedAndLeavesTheTaskSet) {
  std::promise<const runtime::TaskSet*> serving;
  auto tasks_known = serving.get_future();
  ListenOptions options;
  options.on_serving = [&serving](const runtime::TaskSet& tasks) { serving.set_value(&tasks); };
  start(options);
  ASSERT_TRUE(host_->next());
  const runtime::TaskSet* tasks = tasks_known.get();

  // All 2000 connections are opened before any request is sent, so all of them are open together
  // before any is answered.
  constexpr int count = 2000;
  std::vector<int> clients;
  clients.reserve(count);
  for (int i = 0; i < count; ++i) {
    const int fd = testing::connect_to(port_);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  for (int fd : clients) {
    ASSERT_TRUE(testing::send_all(fd, "GET / HTTP/1.1\r\n\r\n"));
  }
  for (int fd : clients) {
    EXPECT_EQ(testing::receive(fd).substr(0, 25), "HTTP/1.1 400 Bad Request\r");
    ::close(fd);
  }
  // Every task removes itself once its client is gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms for up to 10 s. The final EXPECT reports the size that is left if the
  // deadline passed.
  while (tasks->size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(tasks->size(), 0U);
  stop();
}

}  // namespace
}  // namespace lanternquill::proxy
