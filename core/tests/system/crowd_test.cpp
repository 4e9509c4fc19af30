// A crowd of clients that say next to nothing (one byte of a head, never finished) on a phone's
// port of a process close to its descriptor limit: the port keeps descriptors in reserve, so the
// control socket is still answered, and the time limit for a request ends the crowd, a part at a
// time. The engine serves the port as the application's does.
#include "engine/support.hpp"
#include "runtime/listener.hpp"
#include "support/eventually.hpp"
#include "system/system.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <limits>

namespace lanternquill {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(fd);
  return ntohs(where.sin_port);
}

bool connect_to(int fd, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// The highest descriptor number open in this process, and how many are open.
std::pair<int, std::size_t> open_descriptors() {
  int highest = -1;
  std::size_t count = 0;
  for (const auto& entry : testing::fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
    ++count;
  }
  return {highest, count - 1};  // less the listing's own
}

constexpr std::size_t crowd = 400;

class CrowdTest : public testing::RunningEngine {
 protected:
  ~CrowdTest() override {
    for (const int fd : crowd_) {
      ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    runtime::descriptor_limit_changed();
  }

  // Where the limit is: the process's own, or one that only the port's accepts see.
  enum class Limit { process, port };

  // Starts a phone's port with `options` (a request limit of 1 s), sets a limit that leaves
  // `free_count` descriptors, and has the crowd connect, each client sending one byte of a head.
  // `lowered_` is the limit then.
  void crowd_a_port(proxy::ListenOptions options, std::size_t free_count, Limit limit = Limit::process) {
    const std::uint16_t port = free_port();
    auto serving = std::make_shared<std::promise<void>>();
    auto bound = serving->get_future();
    options.on_serving = [serving](const runtime::TaskSet&) { serving->set_value(); };
    options.serve.request_limit = 1s;
    auto line = std::make_shared<std::atomic<int>>(std::numeric_limits<int>::max());
    if (limit == Limit::port) {
      // The port's accepts fail as at the process's limit once the descriptor a connection would
      // get (the lowest free number, which a copy shows) is past the line.
      options.accept = [line](int listening, int flags) {
        const int next = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
        ::close(next);
        if (next >= line->load()) {
          errno = EMFILE;
          return -1;
        }
        return ::accept4(listening, nullptr, nullptr, flags);
      };
    }
    // The phone's listener as the application's engine starts it, on a port of the test's.
    auto seams = this->seams();
    seams.listen = [port, serve = system::listeners(options)](const Engine& engine, std::string udid, std::uint16_t) {
      return serve(engine, std::move(udid), port);
    };
    start_with(std::move(seams));
    settle();
    send_and_wait(testing::seen("phone", "Phone"));
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);

    // The crowd's sockets are made first, so that only the port's connections take descriptors
    // once the limit is lowered.
    for (std::size_t i = 0; i < crowd; ++i) {
      crowd_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(crowd_.back(), 0);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const auto [highest, open] = open_descriptors();
    lowered_ = saved_;
    lowered_.rlim_cur = static_cast<rlim_t>(highest) + 1 + free_count;
    if (limit == Limit::port) {
      line->store(static_cast<int>(lowered_.rlim_cur));
    } else {
      ASSERT_LE(lowered_.rlim_cur, saved_.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered_), 0);
      runtime::descriptor_limit_changed();
    }
    for (const int fd : crowd_) {
      ASSERT_TRUE(connect_to(fd, port));  // the system completes it whether or not the port accepts
      ASSERT_EQ(::send(fd, "C", 1, MSG_NOSIGNAL), 1);
    }
  }

  // Nobody finished a request: the limit ends every connection, those that waited in the queue
  // as well, once the port had room again, without a reply. Gives how many ended.
  std::size_t ended_without_a_reply() {
    std::vector<pollfd> waiting;
    for (const int fd : crowd_) {
      waiting.push_back(pollfd{fd, POLLIN, 0});
    }
    std::size_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (ended < crowd && std::chrono::steady_clock::now() < deadline) {
      if (::poll(waiting.data(), waiting.size(), 200) < 0) {
        ADD_FAILURE() << "poll failed";
        break;
      }
      for (auto& client : waiting) {
        if (client.fd >= 0 && client.revents != 0) {
          char byte = 0;
          EXPECT_LE(::recv(client.fd, &byte, 1, 0), 0) << "nothing is sent to a client that never finished its head";
          client.fd = -1;  // poll skips it from now on
          ++ended;
        }
      }
    }
    return ended;
  }

  rlimit saved_{};
  rlimit lowered_{};
  std::vector<int> crowd_;
};

TEST_F(CrowdTest, UnfinishedHeadsPastTheReserveLeaveTheControlSocketAnsweredUntilTheRequestLimitEndsThem) {
  constexpr std::size_t reserve = 256;
  constexpr std::size_t room = 100;  // what the port may take; without the reserve it would take every descriptor
  crowd_a_port(proxy::ListenOptions{}, reserve + room);
  ASSERT_FALSE(HasFatalFailure());

  // The port takes its room and leaves the reserve: the control socket answers.
  const auto line = static_cast<int>(lowered_.rlim_cur - reserve);
  ASSERT_TRUE(testing::eventually([&] { return open_descriptors().first >= line - 1; })) << "the port took no room";
  const auto reply = testing::converse(dir_.path(), "\"status\"\n");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"status\""), std::string::npos) << *reply;
  EXPECT_LT(open_descriptors().first, line + 16);

  EXPECT_EQ(ended_without_a_reply(), crowd);
}

// Without the reserve the port takes the last descriptor and its accepts fail for want of one:
// the request limit still ends every connection, each time descriptors are free again, and the
// process lives on. The limit is the port's alone: UBSan checks a dynamic type by reading memory
// through a pipe(2), so in a process with no descriptor left it reports every check it cannot
// make as an invalid vptr.
TEST_F(CrowdTest, WithoutTheReserveTheRequestLimitStillEndsACrowdAtTheDescriptorLimit) {
  proxy::ListenOptions options;
  options.descriptor_reserve = 0;
  crowd_a_port(options, 100, Limit::port);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ended_without_a_reply(), crowd);
}

}  // namespace
}  // namespace lanternquill
