/*
 * Tests the IPv4 lookup that asks one name server through one interface, against a scripted UDP
 * name server on 127.0.0.1. ScriptedDnsServer runs a thread that reads each question, records its
 * name and replies from a table; each fixture points ResolveOptions at that server's port.
 * ResolveCrowd starts 300 lookups that never get an answer and checks that good lookups still
 * finish, and that cancelling or timing out the crowd leaves the count of open descriptors where
 * it was. The remaining tests drive the reply callback on a LookupContext directly, and check
 * interface_index, bind_to_interface and the route table parser.
 */
#include "platform/detail/resolve.hpp"
#include "platform/macos/resolve.hpp"
#include "platform/platform.hpp"
#include "platform/standin/route_table.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lanternquill::platform {
namespace {

using namespace std::chrono_literals;

// Octets are taken in written order, so v4(192, 0, 2, 1) is 192.0.2.1.
Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Address{{a, b, c, d}}; }

// A name server on 127.0.0.1 that answers A questions from a table: a list of addresses, a
// response code without answers, or silence; a name not in the table gets `otherwise`.
class ScriptedDnsServer {
 public:
  // The addresses become A records; rcode goes into the header either way; silent sends no reply
  // at all, so the asker can only run out of time.
  struct Answer {
    std::vector<Ipv4Address> addresses;
    int rcode = 0;
    bool silent = false;
  };

  // The default for unlisted names is response code 3 (name error) with no addresses.
  explicit ScriptedDnsServer(std::map<std::string, Answer> answers, Answer otherwise = {{}, 3, false})
      : answers_(std::move(answers)), otherwise_(std::move(otherwise)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind takes a free port on loopback; getsockname then reads
    // which one was given.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The eventfd is the stop signal that serve polls alongside the socket; it is made before the
    // thread starts, since serve polls it at once.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  // Writing to the eventfd wakes poll so serve returns; joining before the closes keeps the thread
  // from using a closed descriptor.
  ~ScriptedDnsServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Counts every datagram of at least 17 bytes, including those for silent names.
  [[nodiscard]] int questions() const { return questions_.load(); }

  /// Waits until questions for `count` different names have come in; false when they have not
  /// after `limit` (so that a fault fails the test instead of hanging it).
  bool wait_for_names(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(names_mutex_);
    // The predicate is checked under the lock before waiting, so names recorded before this call
    // still count.
    return names_changed_.wait_for(lock, limit, [&] { return names_.size() >= count; });
  }

 private:
  void serve() {
    for (;;) {
      // Both descriptors wait with no timeout; the stop signal is checked first, so shutdown wins
      // even while a question is pending.
      std::array<pollfd, 2> waits{{{fd_, POLLIN, 0}, {stop_, POLLIN, 0}}};
      ::poll(waits.data(), waits.size(), -1);
      if ((waits[1].revents & POLLIN) != 0) {
        return;
      }
      std::array<unsigned char, 512> query{};
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // 17 bytes is the 12-byte header, a zero label and the four bytes of type and class;
      // anything shorter is dropped without counting.
      if (n < 17) {
        continue;
      }
      ++questions_;
      // The name, label by label, from offset 12 to the zero label; then type and class.
      std::string name;
      // Each label is a length byte and that many bytes: "\3two\4test\0" becomes "two.test".
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        if (!name.empty()) {
          name.push_back('.');
        }
        name.append(reinterpret_cast<const char*>(&query[at + 1]), query[at]);
        at += 1U + query[at];
      }
      // at points at the zero label; one byte for it plus two each for type and class. For
      // two.test: at = 12 + 4 + 5 = 21, question_end = 26.
      const std::size_t question_end = at + 5;
      {
        std::lock_guard lock(names_mutex_);
        names_.insert(name);
      }
      names_changed_.notify_all();
      auto found = answers_.find(name);
      // The answer is copied; answers_ is only read after construction, so it needs no lock.
      const Answer answer = found == answers_.end() ? otherwise_ : found->second;
      if (answer.silent) {
        continue;
      }
      // The reply starts as the question's header and question, which keeps the id the asker
      // matches on.
      std::vector<unsigned char> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
      // 0x81 sets the response and recursion-desired bits; in byte 3, 0x80 sets
      // recursion-available and the low bits carry the response code.
      reply[2] = 0x81;
      reply[3] = static_cast<unsigned char>(0x80 | answer.rcode);
      // Only the low byte of the answer count is set; bytes 8 to 11 zero the authority and
      // additional counts.
      reply[6] = 0;
      reply[7] = static_cast<unsigned char>(answer.addresses.size());
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      for (const auto& address : answer.addresses) {
        // A pointer to the name at offset 12, type A, class IN, a TTL of 60 seconds and a data
        // length of 4; the four octets follow.
        const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        reply.insert(reply.end(), address.octets.begin(), address.octets.end());
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  std::map<std::string, Answer> answers_;
  Answer otherwise_;
  std::mutex names_mutex_;
  std::condition_variable names_changed_;
  std::set<std::string> names_;
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

class ResolveTest : public ::testing::Test {
 protected:
  ResolveOptions options(std::chrono::milliseconds limit = 8s) const {
    ResolveOptions how;
    how.servers.server = v4(127, 0, 0, 1);
    how.servers.port = server_.port();
    how.limit = limit;
    return how;
  }

  // Declared before runtime_, so the server is destroyed after the runtime and answers for as long
  // as any lookup runs.
  ScriptedDnsServer server_{{
      {"two.test", {{v4(192, 0, 2, 1), v4(192, 0, 2, 2)}, 0, false}},
      {"v6only.test", {{}, 0, false}},
      {"refused.test", {{}, 5, false}},
      {"silent.test", {{}, 0, true}},
  }};
  std::uint32_t lo_ = interface_index("lo");
  runtime::Runtime runtime_{2};
};

// The two records come back in the order the server wrote them.
TEST_F(ResolveTest, ReturnsEveryAddressOfTheFirstBatchInOrder) {
  auto found = testing::run_async(runtime_, macos::resolve("two.test", lo_, options()));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<Ipv4Address>{v4(192, 0, 2, 1), v4(192, 0, 2, 2)}));
}

TEST_F(ResolveTest, FailuresCarryTheirTexts) {
  struct Case {
    std::string host;
    std::uint32_t index;
    std::string text;
  };
  // A name the table lacks, an empty answer, response code 5, no reply, a host of length 10 that
  // keeps the NUL and the x, and interface index 0.
  const std::vector<Case> cases = {
      {"missing.test", lo_, "no IPv4 address (DNS error -65538)"},
      {"v6only.test", lo_, "no IPv4 address (DNS error -65554)"},
      {"refused.test", lo_, "no IPv4 address (DNS error -65537)"},
      {"silent.test", lo_, "no IPv4 address"},
      {std::string("two.test\0x", 10), lo_, "bad host name"},
      {"two.test", 0, "the DNS lookup did not start (-65540)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // 300 milliseconds keeps the silent case short.
    auto found = testing::run_async(runtime_, macos::resolve(c.host, c.index, options(300ms)));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), c.text);
  }
}

TEST_F(ResolveTest, NeverAsksThroughAnotherInterface) {
  // Bound to an interface other than loopback, a question to 127.0.0.1 cannot be sent at all.
  std::uint32_t other = 0;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Takes the first interface that is up and not loopback.
    if ((entry->ifa_flags & IFF_LOOPBACK) == 0 && (entry->ifa_flags & IFF_UP) != 0) {
      other = if_nametoindex(entry->ifa_name);
      break;
    }
  }
  freeifaddrs(list);
  if (other == 0) {
    GTEST_SKIP() << "no interface besides loopback";
  }
  auto found = testing::run_async(runtime_, macos::resolve("two.test", other, options(500ms)));
  EXPECT_FALSE(found);
  // No question reaching the server shows the lookup stayed on the other interface.
  EXPECT_EQ(server_.questions(), 0);
}

// Uses resolve from platform.hpp on a runtime of its own, not macos::resolve.
TEST_F(ResolveTest, RunsOnTheRuntime) {
  runtime::Runtime runtime(2);
  auto found = testing::run_async(runtime, resolve("two.test", lo_, options()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2U);
}

// The iterator's own descriptor is in every count alike, so two counts still compare fairly.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// How the lookups of a crowd ended: the texts of those that returned.
struct Outcomes {
  void add(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::mutex mutex;
  std::vector<std::string> texts;  // empty for a lookup that found addresses
};

// Host and options are taken by value, so they live in the coroutine frame; outcomes must outlive
// the lookup. An empty text marks success.
boost::asio::awaitable<void> look_up(std::string host, std::uint32_t index, ResolveOptions options,
                                     Outcomes* outcomes) {
  auto lookup = resolve(std::move(host), index, std::move(options));
  auto found = co_await std::move(lookup);
  outcomes->add(found ? std::string() : found.error().message());
}

// Two phones on loopback, each with its own name server: the first one's never answers the
// crowd's names. Lookups of a good name on either must not wait for the crowd.
class ResolveCrowd : public ::testing::Test {
 protected:
  static constexpr int crowd = 300;

  void SetUp() override {
    // Each worker's event loop makes its own descriptors with its first lookup: made before the
    // level is taken (through the other phone, so the crowd's server has heard no name yet).
    for (const auto& executor : runtime_.executors()) {
      // The completion runs on the worker; get blocks the test thread until then, and an exception
      // or an error result fails SetUp.
      std::promise<bool> done;
      boost::asio::co_spawn(executor, resolve("good.test", lo_, through(other_)),
                            [&done](std::exception_ptr failure, Result<std::vector<Ipv4Address>> found) {
                              done.set_value(!failure && found);
                            });
      ASSERT_TRUE(done.get_future().get());
    }
    level_ = open_descriptors();
  }

  ResolveOptions through(const ScriptedDnsServer& server, std::chrono::milliseconds limit = 8s) const {
    ResolveOptions how;
    how.servers.server = v4(127, 0, 0, 1);
    how.servers.port = server.port();
    how.limit = limit;
    return how;
  }

  // Every name differs by i, so own_ records 300 distinct names and answers none of them.
  void start_crowd(std::chrono::milliseconds limit) {
    for (int i = 0; i < crowd; ++i) {
      crowd_.spawn(runtime_.executor(),
                   look_up("unanswered-" + std::to_string(i) + ".test", lo_, through(own_, limit), &outcomes_));
    }
  }

  void expect_good_answers() {
    // Asks good.test of both servers: the one the crowd is waiting on, and the one it never used.
    for (const ScriptedDnsServer* server : {&own_, &other_}) {
      SCOPED_TRACE(server == &own_ ? "the crowd's phone" : "another phone");
      auto found = testing::run_async(runtime_, resolve("good.test", lo_, through(*server)));
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, std::vector<Ipv4Address>{v4(192, 0, 2, 7)});
    }
  }

  const ScriptedDnsServer::Answer good_{{v4(192, 0, 2, 7)}, 0, false};
  // own_ answers only good.test and stays silent for every other name; other_ gives response code
  // 3 for other names.
  ScriptedDnsServer own_{{{"good.test", good_}}, {{}, 0, true}};
  ScriptedDnsServer other_{{{"good.test", good_}}};
  std::uint32_t lo_ = interface_index("lo");
  Outcomes outcomes_;          // outlives the runtime, and with it every lookup of the crowd
  runtime::Runtime runtime_{2};
  runtime::TaskSet crowd_;
  std::size_t level_ = 0;
};

TEST_F(ResolveCrowd, UnansweredLookupsHoldUpNoOtherAndLeaveNothingWhenCancelled) {
  // A 60-second limit keeps every crowd lookup open for the whole test, so any outcome before
  // abort_all would mean one ended early.
  start_crowd(60s);
  ASSERT_TRUE(own_.wait_for_names(crowd)) << "the crowd's questions were not all out at once";
  expect_good_answers();
  EXPECT_EQ(outcomes_.count(), 0U) << "the good answers came only after lookups of the crowd ended";

  crowd_.abort_all();
  ASSERT_TRUE(crowd_.wait_empty());
  // No aborted lookup got past its co_await, and the descriptors return to the level taken in
  // SetUp.
  EXPECT_EQ(outcomes_.count(), 0U);
  EXPECT_EQ(open_descriptors(), level_);
}

TEST_F(ResolveCrowd, LookupsThatTimeOutLeaveNothingBehind) {
  // With 300 milliseconds every lookup of the crowd times out by itself, each with the text of a
  // silent server.
  start_crowd(300ms);
  ASSERT_TRUE(crowd_.wait_empty());
  ASSERT_EQ(outcomes_.count(), static_cast<std::size_t>(crowd));
  for (const auto& text : outcomes_.texts) {
    EXPECT_EQ(text, "no IPv4 address");
  }
  EXPECT_EQ(open_descriptors(), level_);
  expect_good_answers();
}

TEST(OnAddress, UpdatesTheLookupContext) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0xC0000201);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  const auto* four = reinterpret_cast<const sockaddr*>(&address);
  const auto* six = reinterpret_cast<const sockaddr*>(&address6);
  struct Reply {
    standin::DnsServiceFlags flags;
    standin::DnsServiceError error;
    const sockaddr* address;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t addresses;
    std::int32_t error;
    bool done;
  };
  constexpr auto add = standin::dns_flag_add;
  constexpr auto more = standin::dns_flag_more_coming;
  // For example, in batches add up the first reply adds one address and stays open for more
  // coming; the second adds another and ends, giving 2.
  const std::vector<Case> cases = {
      {"one address ends the lookup", {{add, 0, four}}, 1, 0, true},
      {"more coming keeps it open", {{add | more, 0, four}}, 1, 0, false},
      {"batches add up", {{add | more, 0, four}, {add, 0, four}}, 2, 0, true},
      {"a removal adds nothing but ends", {{0, 0, four}}, 0, 0, true},
      {"an error ends at once", {{add | more, -65554, four}}, 0, -65554, true},
      {"no address", {{add, 0, nullptr}}, 0, 0, true},
      {"an IPv6 address is not taken", {{add, 0, six}}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    macos::LookupContext context;
    for (const auto& reply : c.replies) {
      // The callback is driven directly with a fixed handle, interface, host name and TTL; only
      // flags, error and address vary.
      macos::on_address(nullptr, reply.flags, 1, reply.error, "h", reply.address, 60, &context);
    }
    EXPECT_EQ(context.addresses.size(), c.addresses);
    EXPECT_EQ(context.error, c.error);
    EXPECT_EQ(context.done, c.done);
  }
}

TEST(InterfaceIndex, IsZeroForUnknownNamesAndNamesWithNul) {
  EXPECT_NE(interface_index("lo"), 0U);
  EXPECT_EQ(interface_index("lq-no-such0"), 0U);
  // A name with an embedded NUL gives 0 instead of being cut to "lo".
  EXPECT_EQ(interface_index(std::string("lo\0x", 4)), 0U);
}

TEST(BindToInterface, BindsByIndexAndRefusesIndexZero) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Index 0 is refused with its own text; the name argument does not stand in for it.
  auto gone = bind_to_interface(fd, "lo", 0, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the interface is gone");
  const std::uint32_t lo = interface_index("lo");
  ASSERT_TRUE(bind_to_interface(fd, "lo", lo, false));
  int bound = 0;
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &bound, &length), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(bound), lo);
  ::close(fd);
}

TEST(RouteTable, FindsTheGatewayOfAnInterface) {
  // The layout of /proc/net/route: each hex address is read in little-endian byte order, so
  // 0102A8C0 is 192.168.2.1.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "usb0\t0010A8C0\t0A0A14AC\t0003\t0\t0\t5\t00FFFFFF\t0\t0\t0\n"
      "usb0\t00000000\t010A14AC\t0003\t0\t0\t1000\t00000000\t0\t0\t0\n"
      "usb0\t00000000\t020A14AC\t0003\t0\t0\t900\t00000000\t0\t0\t0\n"
      "usb1\t0014A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "usb2\t00000000\t0114A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
      "garbage line\n";
  const auto routes = standin::parse_route_table(table);
  // Eight data lines, but the line without the route fields is dropped.
  ASSERT_EQ(routes.size(), 7U);
  EXPECT_EQ(routes[0].gateway, v4(192, 168, 2, 1));
  EXPECT_EQ(routes[1].mask, v4(255, 255, 255, 0));
  EXPECT_EQ(standin::interface_gateway(routes, "eth0"), v4(192, 168, 2, 1));
  EXPECT_EQ(standin::interface_gateway(routes, "usb0"), v4(172, 20, 10, 2));  // default routes first, lowest metric
  EXPECT_EQ(standin::interface_gateway(routes, "usb1"), std::nullopt);       // on-link only
  EXPECT_EQ(standin::interface_gateway(routes, "usb2"), std::nullopt);       // not up
  EXPECT_EQ(standin::interface_gateway(routes, "usb"), std::nullopt);
}

}  // namespace
}  // namespace lanternquill::platform
