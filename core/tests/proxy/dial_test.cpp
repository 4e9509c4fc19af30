#include "proxy/dial.hpp"
#include "loopback_dial.hpp"
#include "runtime/listener.hpp"
#include "sockets.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace lanternquill::proxy {
namespace {

using namespace std::chrono_literals;
using testing::TestListener;

Upstream linked(std::optional<std::string> interface) {
  return Upstream{"Phone", std::move(interface), std::nullopt, "Plug Phone in with USB. The URLs stay the same."};
}

// A provider that answers from a list (the last answer repeats) and counts its calls.
struct Provider {
  std::vector<Upstream> answers;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  UpstreamProvider make() const {
    return [answers = answers, calls = calls] {
      const auto n = static_cast<std::size_t>(calls->fetch_add(1));
      return answers[std::min(n, answers.size() - 1)];
    };
  }
};

struct FakeResolver {
  Result<std::vector<Ipv4Address>> answer = Error::text("unset");
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> fake_resolve(std::shared_ptr<FakeResolver> resolver) {
  ++*resolver->calls;
  co_return resolver->answer;
}

boost::asio::awaitable<Result<std::vector<Ipv4Address>>> fake_failure() {
  co_return Error::os(ENXIO);
}

// co_spawn needs a result it can default-construct.
boost::asio::awaitable<std::optional<DialResult>> dial_once(std::string host, std::uint16_t port,
                                                            UpstreamProvider provider, ConnectionSettings settings,
                                                            DialOptions options) {
  auto dialling = proxy::dial_upstream(std::move(host), port, std::move(provider), std::move(settings), std::move(options));
  co_return co_await std::move(dialling);
}

Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Address{{a, b, c, d}}; }

class DialTest : public ::testing::Test {
 protected:
  DialResult dial(std::string host, std::uint16_t port, const Provider& provider, bool block_private = false,
                  std::chrono::milliseconds connect_limit = 60s) {
    DialOptions options = testing::loopback_dial(
        [resolver = resolver_](std::string, std::uint32_t, std::optional<Ipv4Address>) { return fake_resolve(resolver); });
    options.connect_limit = connect_limit;
    if (resolve_) {
      options.resolve = resolve_;
    }
    if (bind_) {
      options.bind = bind_;
    }
    if (index_) {
      options.interface_index = index_;
    }
    if (is_loopback_) {
      options.is_loopback = is_loopback_;
    }
    options.interfaces = interfaces_;
    return *testing::run_async(
        runtime_, dial_once(std::move(host), port, provider.make(), ConnectionSettings{std::nullopt, block_private}, options),
        10s);
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  Resolver resolve_;  // empty: the answer of resolver_
  InterfaceBinder bind_;  // empty: the loopback one
  InterfaceIndex index_;  // empty: the system's
  InterfaceIsLoopback is_loopback_;  // empty: the system's
  std::shared_ptr<InterfaceCache> interfaces_;  // empty: none
  Provider on_lo_{{linked("lo")}};
};

TEST_F(DialTest, APhoneWithoutALinkFailsBeforeAnyLookup) {
  const std::string text = "Phone has no Personal Hotspot link: Plug Phone in with USB. The URLs stay the same.";
  for (const auto& interface : {std::optional<std::string>(), std::optional<std::string>("lq-no-such0")}) {
    SCOPED_TRACE(interface.value_or("(none)"));
    auto result = dial("web1", 443, Provider{{linked(interface)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (UpstreamError{UpstreamError::NoLink, text}));
  }
  EXPECT_EQ(*resolver_->calls, 0);
}

TEST_F(DialTest, ALiteralIsNeverResolvedNorFollowedByASecondProviderCall) {
  TestListener server;
  auto result = dial("127.0.0.1", server.port, on_lo_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*resolver_->calls, 0);
  EXPECT_EQ(*on_lo_.calls, 1);
  EXPECT_TRUE(server.has_pending());
}

TEST_F(DialTest, ResolvedAddressesAreTriedInTurn) {
  TestListener server;  // on 127.0.0.1; nothing listens on 127.0.0.2 at that port
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 2), v4(127, 0, 0, 1)};
  auto result = dial("web1", server.port, on_lo_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*on_lo_.calls, 2);
  EXPECT_TRUE(server.has_pending());
}

TEST_F(DialTest, FailuresNameTheHostAsAsked) {
  resolver_->answer = Error::text("no IPv4 address");
  auto unresolved = dial("web1", 443, on_lo_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), (UpstreamError{UpstreamError::Unreachable, "cannot resolve web1 through Phone: no IPv4 address"}));

  const std::uint16_t closed = testing::free_port();
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1)};
  auto refused = dial("web1", closed, on_lo_);  // the connect limit is a minute: a refusal must not wait for it
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (UpstreamError{UpstreamError::Unreachable, "cannot connect to web1:" + std::to_string(closed) +
                                                           " through Phone (lo): Connection refused (os error 111)"}));
}

TEST_F(DialTest, ALinkThatChangedDuringTheLookupIsNotDialled) {
  TestListener server;
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1)};
  for (const auto& second : {linked(std::nullopt), linked("lq-other0")}) {
    SCOPED_TRACE(second.interface.value_or("(none)"));
    auto result = dial("web1", server.port, Provider{{linked("lo"), second}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (UpstreamError{UpstreamError::Unreachable, "Phone's link changed during the DNS lookup of web1; try again"}));
  }
  EXPECT_FALSE(server.has_pending());
}

TEST_F(DialTest, ASilentAddressIsAbandonedAfterTheLimitAndTheNextOneTried) {
  TestListener silent(0, "127.0.0.1");
  const int filler = testing::connect_to(silent.port);  // fills the queue: later handshakes get no answer
  ASSERT_GE(filler, 0);
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1)};
  auto timed_out = dial("web1", silent.port, on_lo_, false, 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message,
            "cannot connect to web1:" + std::to_string(silent.port) + " through Phone (lo): timed out");

  // With a second address that answers, the dial goes on to it after the limit.
  TestListener open(128, "127.0.0.2", silent.port);
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1), v4(127, 0, 0, 2)};
  auto connected = dial("web1", silent.port, on_lo_, false, 200ms);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(open.has_pending());
  ::close(filler);
}

TEST_F(DialTest, RelayedConnectionsRefusePrivateDestinations) {
  const std::vector<std::string> refused = {"127.0.0.1", "10.1.2.3",        "192.168.1.1",    "169.254.1.1",
                                            "100.100.0.1", "172.31.0.1",    "224.0.0.1",      "255.255.255.255",
                                            "::1",       "::ffff:8.8.8.8", "fd00::1",        "fe80::1",
                                            "ff02::1",   "64:ff9b::10.0.0.1", "fec0::1"};
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    auto result = dial(host, 80, on_lo_, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (UpstreamError{UpstreamError::Private, host + " is a private or local address"}));
  }
  for (const auto& host : {"100.128.0.1", "172.32.0.1", "8.8.8.8"}) {
    SCOPED_TRACE(host);
    auto result = dial(host, 80, on_lo_, true, 100ms);  // dialled (and not answered through loopback)
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpstreamError::Unreachable);
  }
  // A name with a private and a public address is dialled on the public one only.
  TestListener server;
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1), v4(8, 8, 8, 8)};
  auto mixed = dial("web1", server.port, on_lo_, true, 100ms);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, UpstreamError::Unreachable);
  EXPECT_FALSE(server.has_pending());
  // Local clients reach the same private address.
  EXPECT_TRUE(dial("127.0.0.1", server.port, on_lo_, false));
}

TEST_F(DialTest, EverySocketIsBoundToThePhonesInterfaceBeforeItConnects) {
  TestListener server;
  struct Bound {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> calls;
  };
  auto bound = std::make_shared<Bound>();
  bind_ = [bound](int, std::string_view name, std::uint32_t index, bool ipv6) -> Result<void> {
    std::lock_guard lock(bound->mutex);
    bound->calls.emplace_back(std::string(name) + (ipv6 ? "/6" : "/4"), index);
    return Error::text("no such option");
  };
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1), v4(127, 0, 0, 2)};
  auto refused = dial("web1", server.port, on_lo_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot connect to web1:" + std::to_string(server.port) + " through Phone (lo): no such option");
  EXPECT_FALSE(server.has_pending()) << "an unbound socket never connects";
  const std::uint32_t lo = if_nametoindex("lo");
  std::lock_guard lock(bound->mutex);
  EXPECT_EQ(bound->calls, (std::vector<std::pair<std::string, std::uint32_t>>{{"lo/4", lo}, {"lo/4", lo}}));
}

TEST_F(DialTest, ADialThatWouldTakeTheReservedDescriptorsFailsAtOnce) {
  TestListener server;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Descriptors take the lowest free number: a copy of one shows the number the dial's socket gets.
  const int next = ::fcntl(server.fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(next, 0);
  ::close(next);
  const auto reserve = static_cast<rlim_t>(reserved_descriptors);
  struct Case {
    rlim_t limit;
    bool connects;
  };
  // Exactly `reserve` free after the socket is still within the reserve; one more is not.
  for (const Case c : {Case{static_cast<rlim_t>(next) + reserve, false}, Case{static_cast<rlim_t>(next) + reserve + 1, true}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_LE(c.limit, saved.rlim_max);
    rlimit lowered = saved;
    lowered.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    runtime::descriptor_limit_changed();
    auto result = dial("127.0.0.1", server.port, on_lo_);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    runtime::descriptor_limit_changed();
    if (c.connects) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_TRUE(server.has_pending());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(),
                (UpstreamError{UpstreamError::Unreachable, "cannot connect to 127.0.0.1:" + std::to_string(server.port) +
                                                               " through Phone (lo): Too many open files (os error 24)"}));
      EXPECT_FALSE(server.has_pending());
    }
  }
}

// The phone's interface here is `lo` as the system binds it, but taken for a phone's link: a
// loopback destination fails at once instead of sending handshakes out of the link.
TEST_F(DialTest, ALoopbackDestinationThroughAPhonesLinkFailsAtOnce) {
  TestListener server;
  is_loopback_ = [](std::string_view) { return false; };
  const std::string port = std::to_string(server.port);
  const std::string unreachable = "Network is unreachable (os error 101)";
  for (const std::string host : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto result = dial(host, server.port, on_lo_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (UpstreamError{UpstreamError::Unreachable,
                             "cannot connect to " + host + ":" + port + " through Phone (lo): " + unreachable}));
  }
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1), v4(127, 0, 0, 2)};
  auto named = dial("web1", server.port, on_lo_);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "cannot connect to web1:" + port + " through Phone (lo): " + unreachable);
  // Of a name with other addresses too, only those are dialled.
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1), v4(8, 8, 8, 8)};
  auto mixed = dial("web1", server.port, on_lo_, false, 100ms);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, UpstreamError::Unreachable);
  EXPECT_FALSE(server.has_pending());
}

// The interface's index is kept between dials; the phone plugged in again brings its link back
// under the same name with another index, and the first dial through the kept one still connects.
TEST_F(DialTest, AKeptInterfaceIndexIsLookedUpAgainOnlyOnceSomethingFailedThroughIt) {
  TestListener server;
  const std::uint32_t lo = if_nametoindex("lo");
  auto current = std::make_shared<std::atomic<std::uint32_t>>(lo + 1000);  // the link's index now
  auto lookups = std::make_shared<std::atomic<int>>(0);
  index_ = [lookups, current](std::string_view name) -> std::uint32_t {
    ++*lookups;
    return name == "lo" ? current->load() : 0;
  };
  interfaces_ = std::make_shared<InterfaceCache>();
  // Through an index that is not the link's now, nothing binds and nothing resolves.
  bind_ = [current, lo, system = testing::loopback_dial().bind](int fd, std::string_view name, std::uint32_t index,
                                                                bool ipv6) -> Result<void> {
    if (index != current->load()) {
      return Error::os(ENODEV);
    }
    return system(fd, name, lo, ipv6);
  };
  resolver_->answer = std::vector<Ipv4Address>{v4(127, 0, 0, 1)};
  auto resolved_through = std::make_shared<std::vector<std::uint32_t>>();
  resolve_ = [resolver = resolver_, current, resolved_through](std::string, std::uint32_t index,
                                                               std::optional<Ipv4Address>) {
    resolved_through->push_back(index);
    return index == current->load() ? fake_resolve(resolver) : fake_failure();
  };

  ASSERT_TRUE(dial("127.0.0.1", server.port, on_lo_));
  ASSERT_TRUE(dial("127.0.0.1", server.port, on_lo_));
  EXPECT_EQ(lookups->load(), 1);
  // A phone without a usable interface is not remembered as one.
  EXPECT_FALSE(dial("127.0.0.1", server.port, Provider{{linked("lq-none0")}}));
  EXPECT_FALSE(dial("127.0.0.1", server.port, Provider{{linked("lq-none0")}}));
  EXPECT_EQ(lookups->load(), 3);

  // Plugged in again: the bind through the kept index fails, and the dial binds through the new one.
  current->store(lo + 1001);
  ASSERT_TRUE(dial("127.0.0.1", server.port, on_lo_));
  ASSERT_TRUE(dial("127.0.0.1", server.port, on_lo_));
  EXPECT_EQ(lookups->load(), 4);

  // Again: this time a name, whose lookup through the kept index fails first.
  current->store(lo + 1002);
  ASSERT_TRUE(dial("phone.test", server.port, on_lo_));
  EXPECT_EQ(lookups->load(), 5);
  EXPECT_EQ(*resolved_through, (std::vector<std::uint32_t>{lo + 1001, lo + 1002}));
}

TEST(Dial, WithoutTheSystemFacilitiesConnectsNowhere) {
  runtime::Runtime runtime(1);
  TestListener server;
  auto result = *testing::run_async(
      runtime, dial_once("127.0.0.1", server.port, Provider{{linked("lo")}}.make(), ConnectionSettings{}, DialOptions{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpstreamError::Unreachable);
  EXPECT_FALSE(server.has_pending());
}

}  // namespace
}  // namespace lanternquill::proxy
