// The supervisor against the test relay: its cycles and their statuses, the pauses between
// them (recorded, not waited), a refused attach, a tunnel the relay deleted, and a cycle that
// breaks.
#include "tunnel/supervisor.hpp"

#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/detail/files.hpp"
#include "tunnel/detail/provision.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/detail/supervisor.hpp"
#include "tunnel/host.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/test_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using testing::connecting, testing::failed, testing::online, testing::provisioning;

const std::string label = "0123456789abcdef";
const std::string udid = "phone-1";

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(BackoffPause, IsTheBackoffScaledByOneHalfToOneByFiftyThreeRandomBits) {
  struct Case {
    double backoff;
    std::uint64_t bits;
    double expected;
  };
  const Case cases[] = {
      {0.25, 0, 0.125},
      {0.25, std::uint64_t{1} << 63U, 0.1875},
      {30, 0, 15},
      {30, std::uint64_t{1} << 63U, 22.5},
      {2, 0x7ff, 1},  // the 11 low bits are not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.backoff) + " " + std::to_string(c.bits));
    EXPECT_DOUBLE_EQ(seconds(tunnel::backoff_pause(c.backoff, c.bits)), c.expected);
  }
  // All ones: just under the back-off, never all of it.
  const auto longest = tunnel::backoff_pause(30, std::numeric_limits<std::uint64_t>::max());
  EXPECT_LT(longest, std::chrono::seconds(30));
  EXPECT_GT(longest, std::chrono::milliseconds(29999));
}

// The pauses a supervisor asks for, recorded instead of waited out; from the `hold`th on it
// waits until it is cancelled.
class Pauses {
 public:
  explicit Pauses(std::size_t hold) : hold_(hold) {}

  std::function<asio::awaitable<void>(Duration)> hook() {
    return [this](Duration d) { return take(this, d); };
  }

  [[nodiscard]] std::vector<Duration> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  /// True once a held pause was unwound (its supervisor cancelled).
  [[nodiscard]] bool unwound() const { return unwound_->load(); }

 private:
  struct UnwindMark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~UnwindMark() { flag->store(true); }
  };

  static asio::awaitable<void> take(Pauses* self, Duration d) {
    bool hold = false;
    {
      std::lock_guard lock(self->mutex_);
      self->taken_.push_back(d);
      hold = self->taken_.size() >= self->hold_;
    }
    if (hold) {
      const UnwindMark mark{self->unwound_};
      for (;;) {
        co_await runtime::sleep_for(1h);
      }
    }
  }

  std::shared_ptr<std::atomic<bool>> unwound_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  std::vector<Duration> taken_;
  std::size_t hold_;
};

// A host whose secret cannot be read: the session breaks right after it attached.
class BrokenSecretHost final : public TunnelHost {
 public:
  explicit BrokenSecretHost(std::shared_ptr<testing::RecordingHost> inner) : inner_(std::move(inner)) {}
  void send(Event event) override { inner_->send(std::move(event)); }
  Secret secret() override { throw std::runtime_error("no secret today"); }
  UpstreamProvider upstream_provider(const std::string& phone) override { return inner_->upstream_provider(phone); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::shared_ptr<testing::RecordingHost> inner_;
};

class Supervisor : public ::testing::Test {
 protected:
  // The supervisor is gone before its pauses are.
  ~Supervisor() override {
    if (tunnel_) {
      tunnel_->stop();
    }
  }

  // Starts the route's supervisor, with every pause recorded and the random value fixed at 0,
  // so that each pause is half its back-off.
  void start(std::size_t hold, std::shared_ptr<TunnelHost> host = nullptr) {
    pauses_ = std::make_unique<Pauses>(hold);
    tunnel::SupervisorOptions options;
    options.pause = pauses_->hook();
    options.random = [] { return std::uint64_t{0}; };
    options.session.attach_limit = 20s;
    tunnel_.emplace(Tunnel::make(host ? host : host_, data_.path(), relay_.settings(), tunnel::supervisor(options),
                                 [](std::chrono::milliseconds, std::stop_token) {}));
    tunnel_->update(std::map<std::string, std::string>{{label, udid}});
  }

  // The half back-offs of the first `count` pauses, as recorded.
  std::vector<double> paused(std::size_t count) {
    EXPECT_TRUE(testing::eventually([&] { return pauses_->taken().size() >= count; }));
    std::vector<double> out;
    for (const auto d : pauses_->taken()) {
      out.push_back(seconds(d));
    }
    out.resize(std::min(out.size(), count));
    return out;
  }

  // The statuses posted so far, with repeats of one status in a row folded into one.
  std::vector<TunnelStatus> statuses() {
    std::vector<TunnelStatus> out;
    for (auto& status : host_->posted()) {
      if (out.empty() || !(out.back() == status)) {
        out.push_back(std::move(status));
      }
    }
    return out;
  }

  bool posted(const TunnelStatus& status) {
    return testing::eventually([&] {
      const auto seen = host_->posted();
      return std::find(seen.begin(), seen.end(), status) != seen.end();
    });
  }

  [[nodiscard]] std::string authority() const { return relay_.settings().authority(); }

  runtime::Runtime rt_{2};
  testing::TestRelay relay_;
  testing::TempDir data_;
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>(rt_.executor());
  std::unique_ptr<Pauses> pauses_;
  std::optional<Tunnel> tunnel_;
};

TEST_F(Supervisor, AnUnreachableRelayIsRetriedWithTheBackoffDoublingToThirtySeconds) {
  relay_.suspend();
  start(10);
  EXPECT_EQ(paused(10), (std::vector<double>{0.125, 0.25, 0.5, 1, 2, 4, 8, 15, 15, 15}));
  // Every cycle provisions afresh and fails with the API client's text.
  const auto seen = host_->posted();
  ASSERT_GE(seen.size(), 20U);
  const auto* failure = std::get_if<TunnelStatus::Failed>(&seen[1].value);
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->reason.empty());
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i], i % 2 == 0 ? provisioning() : seen[1]);
  }
}

TEST_F(Supervisor, ARefusalKeepsTheIdentityAndAnAttachResetsTheBackoff) {
  testing::SocketScript refused;
  refused.answer = testing::SocketScript::Answer::text;
  refused.text = R"({"type":"attach_error","code":"tunnel_disabled"})";
  for (int i = 0; i < 3; ++i) {
    relay_.push_socket_script(refused);
  }
  start(4);
  // Three refusals, then an attach; the session that attached ends when the relay drops it.
  const auto id = relay_.wait_for_session(label);
  ASSERT_TRUE(id);
  ASSERT_EQ(relay_.tunnels().size(), 1U) << "one tunnel, kept through the refusals";
  const std::string hostname = relay_.tunnels()[0].hostname;
  ASSERT_TRUE(posted(online(hostname)));
  relay_.drop_socket(*id);
  EXPECT_EQ(paused(4), (std::vector<double>{0.125, 0.25, 0.5, 0.125}));

  const auto refusal = failed(authority() + " refused the tunnel: tunnel_disabled");
  EXPECT_EQ(statuses(), (std::vector<TunnelStatus>{provisioning(), refusal, connecting(), refusal, connecting(),
                                                   refusal, connecting(), online(hostname),
                                                   failed("the tunnel bridge closed")}));
  EXPECT_EQ(relay_.tunnels().size(), 1U);
}

TEST_F(Supervisor, ATunnelTheRelayDeletedIsRemovedAndProvisionedAnew) {
  start(100);
  const auto first = relay_.wait_for_session(label);
  ASSERT_TRUE(first);
  const std::string old_hostname = relay_.tunnels().at(0).hostname;
  ASSERT_TRUE(posted(online(old_hostname)));
  const auto old_token = tunnel::detail::read_token(tunnel_->inner()->dir);

  relay_.forget_tunnels();
  relay_.drop_socket(*first);
  ASSERT_TRUE(posted(failed("the tunnel was deleted on " + authority() + "; creating a new one")));
  ASSERT_TRUE(testing::eventually([&] { return relay_.tunnels().size() == 1; }));
  const std::string new_hostname = relay_.tunnels().at(0).hostname;
  EXPECT_NE(new_hostname, old_hostname);
  EXPECT_TRUE(posted(online(new_hostname)));
  EXPECT_NE(tunnel::detail::read_token(tunnel_->inner()->dir), old_token);

  const auto seen = statuses();
  const auto deleted = std::find(seen.begin(), seen.end(),
                                 failed("the tunnel was deleted on " + authority() + "; creating a new one"));
  ASSERT_NE(deleted, seen.end());
  ASSERT_NE(deleted + 1, seen.end());
  EXPECT_EQ(*(deleted + 1), provisioning()) << "the next cycle finds no identity";
}

TEST_F(Supervisor, ACycleThatBreaksIsReportedAndTheNextOneRuns) {
  start(2, std::make_shared<BrokenSecretHost>(host_));
  EXPECT_EQ(paused(2), (std::vector<double>{0.125, 0.125})) << "each broken session had attached";
  const std::string hostname = relay_.tunnels().at(0).hostname;
  const auto seen = statuses();
  ASSERT_GE(seen.size(), 6U);
  EXPECT_EQ(std::vector<TunnelStatus>(seen.begin(), seen.begin() + 6),
            (std::vector<TunnelStatus>{provisioning(), online(hostname), failed("the relay session failed: no secret today"),
                                       connecting(), online(hostname),
                                       failed("the relay session failed: no secret today")}));
}

TEST_F(Supervisor, CancellingItClosesItsSessionOrEndsItsPause) {
  start(2);
  const auto id = relay_.wait_for_session(label);
  ASSERT_TRUE(id);
  // During a session: the relay's connection closes.
  tunnel_->update(std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return !relay_.socket(*id).open; }));
  EXPECT_EQ(host_->posted().back(), testing::off());

  // During a pause: the pause is unwound, so no cycle follows.
  testing::SocketScript refused;
  refused.answer = testing::SocketScript::Answer::text;
  refused.text = R"({"type":"attach_error","code":"tunnel_disabled"})";
  relay_.push_socket_script(refused);
  start(1);
  ASSERT_EQ(paused(1).size(), 1U);
  EXPECT_FALSE(pauses_->unwound());
  tunnel_->update(std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return pauses_->unwound(); }));
}

// Stopping the registry ends everything it runs before it returns: the supervisors, a session
// with a relayed connection open, and an identity job that waits for a relay that does not
// answer; nothing of it is left to write to the tunnel folder, and nothing starts any more.
TEST_F(Supervisor, StopEndsEveryTaskAndIdentityJobBeforeItReturns) {
  start(100);
  const auto id = relay_.wait_for_session(label);
  ASSERT_TRUE(id);
  auto context = testing::client_context(relay_.ca_pem());
  const std::string server_name = label + "." + relay_.tunnels().at(0).hostname;
  auto client = testing::remote_client(relay_, *id, 1, server_name, context, rt_.executor());
  ASSERT_FALSE(testing::run_async(rt_, testing::client_handshake(*client))) << "a relayed connection is open";

  const auto status_reads = [&] {
    const auto requests = relay_.requests();
    return std::count_if(requests.begin(), requests.end(), [](const testing::RelayRequest& r) { return r.method == "GET"; });
  };
  const auto reads_before = status_reads();
  testing::RelayReply silent;
  silent.silent = true;
  relay_.push_reply(testing::RelayCall::status, silent);
  tunnel_->update(std::map<std::string, std::string>{{label, udid}, {"fedcba9876543210", "phone-2"}});
  ASSERT_TRUE(testing::eventually([&] { return status_reads() > reads_before; })) << "the second route renews";

  tunnel_->stop();
  const auto& inner = *tunnel_->inner();
  EXPECT_EQ(inner.tasks.size(), 0U) << "no task of the registry is left";
  EXPECT_EQ(inner.jobs.running(), 0U) << "no identity job is left";
  EXPECT_FALSE(inner.identity_lock.locked());
  auto [end, bytes] = testing::run_async(rt_, testing::client_receive_all(*client));
  EXPECT_TRUE(end) << "the relayed connection ended";

  tunnel_->update(std::map<std::string, std::string>{{label, udid}});
  EXPECT_EQ(inner.tasks.size(), 0U) << "a stopped registry starts nothing";
  tunnel_->stop();  // a second stop changes nothing
}

TEST_F(Supervisor, ARefusedTokenIsRemovedOnlyWhileItIsStillTheStoredOne) {
  start(100);
  ASSERT_TRUE(relay_.wait_for_session(label));
  tunnel_->update(std::nullopt);
  const auto inner = tunnel_->inner();
  const auto stored = tunnel::detail::read_token(inner->dir);
  ASSERT_TRUE(stored);

  auto other = tunnel::remove_refused_identity(inner, "a-token-of-an-older-tunnel");
  EXPECT_FALSE(testing::run_async(rt_, std::move(other)));
  EXPECT_TRUE(Identity::load(inner->dir)) << "a newer identity stays";

  auto same = tunnel::remove_refused_identity(inner, *stored);
  EXPECT_TRUE(testing::run_async(rt_, std::move(same)));
  EXPECT_FALSE(std::filesystem::exists(inner->dir));

  auto again = tunnel::remove_refused_identity(inner, *stored);
  EXPECT_FALSE(testing::run_async(rt_, std::move(again))) << "nothing left to remove";
}

}  // namespace
}  // namespace lanternquill::tunnel
