#include "tunnel/detail/provision.hpp"

#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/support.hpp"
#include "tunnel/test_relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::FakePauses;
using testing::FolderWatch;
using testing::Milliseconds;
using testing::mode_of;
using testing::read_file;
using testing::RelayCall;
using testing::RelayReply;
using testing::TempDir;
using testing::TestRelay;

// "METHOD target" of every request, in order.
std::vector<std::string> calls(const TestRelay& relay) {
  std::vector<std::string> seen;
  for (const auto& request : relay.requests()) {
    seen.push_back(request.method + " " + request.target);
  }
  return seen;
}

const std::string create = "POST /api/tunnel";
std::string submit(int tunnel) { return "POST /api/tunnel/tunnel-" + std::to_string(tunnel) + "/certificate"; }
std::string status(int tunnel) { return "GET /api/tunnel/tunnel-" + std::to_string(tunnel) + "/certificate"; }

class Provisioning : public ::testing::Test {
 protected:
  Provisioning() : relay_(relay_options()), dir_(data_.path() / "tunnel") {}

  TestRelay::Options relay_options() {
    TestRelay::Options options;
    options.clock = [this] { return pauses_.now(); };
    return options;
  }

  tunnel::ApiClient client() { return tunnel::ApiClient{relay_.settings(), pauses_.pause()}; }

  // A client whose job is abandoned at its first pause, as if the process ended there.
  tunnel::ApiClient client_abandoned_at_first_pause() {
    return tunnel::ApiClient{relay_.settings(), [this](Milliseconds, std::stop_token) { stop_.request_stop(); },
                             stop_.get_token()};
  }

  std::string relay_name() const { return "localhost:" + std::to_string(relay_.port()); }

  FakePauses pauses_;
  TestRelay relay_;
  TempDir data_;
  fs::path dir_;
  std::stop_source stop_;
};

TEST_F(Provisioning, AFirstStartCreatesTheTunnelStoresItsFilesInOrderAndPollsUntilReady) {
  relay_.set_pending_polls(3);
  ASSERT_TRUE(fs::create_directory(dir_));
  FolderWatch watch(dir_);

  const auto identity = tunnel::provision(dir_, client());
  ASSERT_TRUE(identity) << identity.error().message();

  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), status(1), status(1), status(1)}));
  EXPECT_EQ(pauses_.taken(), std::vector<Milliseconds>(3, Milliseconds(2000)));
  EXPECT_EQ(watch.events(), (std::vector<std::string>{"+token", "+private-key.pem", "+pending.json",
                                                      "+certificate.pem", "+chain.pem", "+tunnel.json",
                                                      "-pending.json"}));
  EXPECT_TRUE(relay_.refused_requests().empty()) << relay_.refused_requests().front();

  const auto tunnel = relay_.tunnels().at(0);
  EXPECT_EQ(identity->id, "tunnel-1");
  EXPECT_EQ(identity->hostname, "t1.relay.test");
  EXPECT_EQ(identity->token, tunnel.token);
  EXPECT_EQ(identity->certificate, tunnel.certificate);
  EXPECT_EQ(identity->chain, relay_.ca_pem());
  EXPECT_TRUE(identity->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(read_file(dir_ / "tunnel.json"),
            R"({"id":"tunnel-1","hostname":"t1.relay.test","certificateExpiry":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(read_file(dir_ / "token"), tunnel.token);
  EXPECT_EQ(Identity::load(dir_), *identity);
  for (const auto* name : {"token", "private-key.pem", "certificate.pem", "chain.pem", "tunnel.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir_ / name), 0600U);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pending.json"));
}

TEST_F(Provisioning, TheTunnelFolderIsMadePrivateWithItsParents) {
  const auto deep = data_.path() / "a" / "b" / "tunnel";
  const auto identity = tunnel::provision(deep, client());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(mode_of(deep), 0700U);
}

TEST_F(Provisioning, TheExpiryIsStoredAsTheRelaySentItOrAsNull) {
  struct Case {
    std::optional<std::string> expiry;
    std::string stored;
  };
  for (const auto& c : {Case{"1893456000", "1893456000"}, Case{R"({"at":[1,2]})", R"({"at":[1,2]})"},
                        Case{std::nullopt, "null"}}) {
    SCOPED_TRACE(c.stored);
    fs::remove_all(dir_);
    relay_.set_expiry(c.expiry);
    ASSERT_TRUE(tunnel::provision(dir_, client()));
    const auto id = relay_.tunnels().back().id;
    EXPECT_EQ(read_file(dir_ / "tunnel.json"), R"({"id":")" + id + R"(","hostname":")" +
                                                   relay_.tunnels().back().hostname +
                                                   R"(","certificateExpiry":)" + c.stored + "}");
  }
}

TEST_F(Provisioning, ARestartWhilePendingResumesTheSameTunnelAndSubmitsTheRequestAgain) {
  relay_.set_pending_polls(2);
  const auto first = tunnel::provision(dir_, client_abandoned_at_first_pause());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), tunnel::abandoned_text);
  const auto pending = read_file(dir_ / "pending.json");
  const auto key = read_file(dir_ / "private-key.pem");
  ASSERT_TRUE(pending && key);
  EXPECT_FALSE(Identity::load(dir_));

  const auto resumed = tunnel::provision(dir_, client());
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), submit(1), status(1)}));
  const auto requests = relay_.requests();
  EXPECT_EQ(requests[1].body, requests[2].body) << "the same request is submitted again";
  EXPECT_EQ(resumed->key, *key);
  EXPECT_EQ(json::parse(*pending)["csr"], json::parse(requests[2].body)["csr"]);
  EXPECT_EQ(requests[2].header("Authorization"), std::vector<std::string>{"Bearer " + relay_.tunnels()[0].token});
}

TEST_F(Provisioning, ARefusedResubmissionReadsTheStatusInstead) {
  relay_.set_pending_polls(1);
  ASSERT_FALSE(tunnel::provision(dir_, client_abandoned_at_first_pause()));
  relay_.push_reply(RelayCall::submit, RelayReply{409, R"({"message":"already submitted"})"});
  const auto resumed = tunnel::provision(dir_, client());
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), submit(1), status(1)}));
}

TEST_F(Provisioning, AResumedTunnelTheRelayForgotIsReplacedByANewOne) {
  relay_.set_pending_polls(5);
  ASSERT_FALSE(tunnel::provision(dir_, client_abandoned_at_first_pause()));
  relay_.forget_tunnels();
  relay_.set_pending_polls(0);

  const auto identity = tunnel::provision(dir_, client());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->id, "tunnel-2");
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), submit(1), status(1), create, submit(2)}));
  EXPECT_EQ(Identity::load(dir_), *identity);
}

TEST_F(Provisioning, PendingFilesChangedMeanwhileAreNotDiscardedButReadAgain) {
  // The relay rewrites "pending.json" (same tunnel, another form) while it answers the status
  // read of the first resumption, as another writer could: that resumption keeps its hands off
  // the files, and the next one, which read them as they now are, discards them.
  std::atomic<int> requests{0};
  const auto pending = dir_ / "pending.json";
  TestRelay::Options options;
  options.clock = [&] {
    if (requests++ == 3) {
      auto record = json::parse(read_file(pending).value());
      testing::write_file(pending, record.dump(1));
    }
    return std::chrono::steady_clock::now();
  };
  TestRelay relay(options);
  relay.set_pending_polls(5);
  std::stop_source stop;
  const tunnel::ApiClient abandoned{relay.settings(), [&stop](Milliseconds, std::stop_token) { stop.request_stop(); },
                                    stop.get_token()};
  ASSERT_FALSE(tunnel::provision(dir_, abandoned));
  relay.forget_tunnels();
  relay.set_pending_polls(0);

  const auto identity = tunnel::provision(dir_, tunnel::ApiClient{relay.settings(), pauses_.pause()});
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->id, "tunnel-2");
  EXPECT_EQ(calls(relay), (std::vector<std::string>{create, submit(1), submit(1), status(1), submit(1), status(1),
                                                    create, submit(2)}));
}

TEST_F(Provisioning, ANewTunnelThatTheRelayDoesNotKnowIsAnErrorNotALoop) {
  relay_.push_reply(RelayCall::submit, RelayReply{404, R"({"message":"unknown tunnel"})"});
  relay_.push_reply(RelayCall::status, RelayReply{404, R"({"message":"unknown tunnel"})"});
  const auto identity = tunnel::provision(dir_, client());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), relay_name() + " GET /api/tunnel/tunnel-1/certificate: unknown tunnel");
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), status(1)}));
  EXPECT_TRUE(fs::exists(dir_ / "pending.json"));
}

TEST_F(Provisioning, EveryFailureHasItsText) {
  struct Case {
    const char* name;
    std::vector<std::pair<RelayCall, RelayReply>> replies;
    std::string text;  // after "{relay} " when it starts with a space
  };
  const std::string long_host = std::string(40, 'a') + "." + std::string(40, 'b');
  const auto created = [](const std::string& id, const std::string& host, const std::string& token) {
    json body = json::object();
    body["tunnel"] = json::object();
    body["tunnel"]["id"] = id;
    body["tunnel"]["hostname"] = host;
    body["token"] = token;
    return std::pair{RelayCall::create, RelayReply{201, body.dump()}};
  };
  const std::vector<Case> cases{
      {"creation refused", {{RelayCall::create, {502, ""}}}, " POST /api/tunnel: HTTP 502"},
      {"creation without a token",
       {{RelayCall::create, {201, R"({"tunnel":{"id":"x","hostname":"h.test"}})"}}},
       "unexpected answer from "},
      {"creation with a token that is no text",
       {{RelayCall::create, {201, R"({"tunnel":{"id":"x","hostname":"h.test"},"token":7})"}}},
       "unexpected answer from "},
      {"creation without the tunnel", {{RelayCall::create, {201, R"({"token":"t"})"}}}, "unexpected answer from "},
      {"creation answered with a word", {{RelayCall::create, {200, "created"}}}, "unexpected answer from "},
      {"an id that is a path", {created("../../x", "h.test", "t")}, "unexpected answer from "},
      {"a host name that is no DNS name", {created("x", "h.test/evil", "t")}, "unexpected answer from "},
      {"a token that would break its header", {created("x", "h.test", "t\r\nX-Evil: 1")}, "unexpected answer from "},
      {"a host name too long for a certificate", {created("x", long_host, "t")},
       "cannot make the certificate request: "},
      {"the relay gave up with a reason",
       {{RelayCall::submit, {200, R"({"state":{"type":"failed","reason":"quota"}})"}}},
       " could not issue the certificate: quota"},
      {"the relay gave up without a reason",
       {{RelayCall::submit, {200, R"({"state":{"type":"failed","reason":null}})"}}},
       " could not issue the certificate: "},
      {"both certificate calls refused",
       {{RelayCall::submit, {400, R"({"message":"nope"})"}}, {RelayCall::status, {403, R"({"message":"denied"})"}}},
       " GET /api/tunnel/tunnel-1/certificate: denied"},
      {"a status read refused while polling",
       {{RelayCall::submit, {200, R"({"state":{"type":"pending"}})"}}, {RelayCall::status, {410, ""}}},
       " GET /api/tunnel/tunnel-1/certificate: HTTP 410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePauses pauses;
    TestRelay relay;
    for (const auto& [call, reply] : c.replies) {
      relay.push_reply(call, reply);
    }
    TempDir data;
    const auto identity = tunnel::provision(data.path() / "tunnel", tunnel::ApiClient{relay.settings(), pauses.pause()});
    ASSERT_FALSE(identity);
    const std::string name = "localhost:" + std::to_string(relay.port());
    const std::string text = identity.error().message();
    EXPECT_EQ(text.find("f00d"), std::string::npos) << "the token never shows";
    if (c.text.starts_with(' ')) {
      EXPECT_EQ(text, name + c.text);
    } else if (c.text == "unexpected answer from ") {
      EXPECT_EQ(text, c.text + name);
      EXPECT_FALSE(fs::exists(data.path() / "tunnel")) << "nothing is stored";
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      EXPECT_GT(text.size(), c.text.size());
    }
  }
}

TEST_F(Provisioning, AFileThatCannotBeWrittenGivesTheSystemsText) {
  fs::create_directories(data_.path());
  testing::write_file(dir_, "a file where the folder should be");
  const auto identity = tunnel::provision(dir_, client());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "Not a directory (os error 20)");
}

TEST_F(Provisioning, AReadyStateWithoutCertificateStoresAnIdentityWhoseAcceptorFails) {
  relay_.set_ready_without_certificate(true);
  const auto identity = tunnel::provision(dir_, client());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(read_file(dir_ / "certificate.pem"), "");
  EXPECT_EQ(Identity::load(dir_), *identity);
  const auto acceptor = identity->acceptor();
  ASSERT_FALSE(acceptor);
  EXPECT_TRUE(acceptor.error().message().starts_with("bad tunnel certificate: ")) << acceptor.error().message();
}

TEST_F(Provisioning, TheProvisionedIdentityServesTlsForEveryNameDirectlyBelowItsHostName) {
  const auto identity = tunnel::provision(dir_, client());
  ASSERT_TRUE(identity) << identity.error().message();
  const auto acceptor = identity->acceptor();
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  const std::string label = "abcdefghijklmnop";
  EXPECT_EQ(testing::tls_handshake(*acceptor, relay_.ca_pem(), label + "." + identity->hostname).error, "");
  EXPECT_EQ(testing::tls_handshake(*acceptor, relay_.ca_pem(), identity->hostname).error, "");
  EXPECT_NE(testing::tls_handshake(*acceptor, relay_.ca_pem(), "a." + label + "." + identity->hostname).error, "");
  TestRelay other;
  EXPECT_NE(testing::tls_handshake(*acceptor, other.ca_pem(), label + "." + identity->hostname).error, "");
}

class Renewal : public Provisioning {
 protected:
  void SetUp() override {
    auto identity = tunnel::provision(dir_, client());
    ASSERT_TRUE(identity) << identity.error().message();
    stored_ = *identity;
    requests_before_ = relay_.requests().size();
  }

  Identity stored_;
  std::size_t requests_before_ = 0;
};

TEST_F(Renewal, ANewCertificateReplacesTheChainFirstThenTheCertificate) {
  relay_.reissue();
  relay_.set_chain("the new chain\n");
  const auto before = read_file(dir_ / "tunnel.json");
  FolderWatch watch(dir_);
  const auto renewed = Identity::ready(dir_, client());
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_NE(renewed->certificate, stored_.certificate);
  EXPECT_EQ(renewed->certificate, relay_.tunnels()[0].certificate);
  EXPECT_EQ(renewed->chain, "the new chain\n");
  EXPECT_EQ(watch.events(), (std::vector<std::string>{"+chain.pem", "+certificate.pem"}));
  EXPECT_EQ(read_file(dir_ / "tunnel.json"), before);
  EXPECT_EQ(Identity::load(dir_), *renewed);
  EXPECT_EQ(mode_of(dir_ / "certificate.pem"), 0600U);
}

TEST_F(Renewal, AnythingButADifferentReadyCertificateChangesNothing) {
  struct Case {
    const char* name;
    std::optional<RelayReply> reply;  // nothing: the relay's own answer
    std::string chain;                // the relay's chain
  };
  const std::vector<Case> cases{
      {"the same certificate with another chain", std::nullopt, "another chain"},
      {"pending", RelayReply{200, R"({"state":{"type":"pending"}})"}, ""},
      {"failed", RelayReply{200, R"({"state":{"type":"failed","reason":"x"}})"}, ""},
      {"ready without a certificate", RelayReply{200, R"({"state":{"type":"ready","chain":"c"}})"}, ""},
      {"ready without a chain", RelayReply{200, R"({"state":{"type":"ready","certificate":"c"}})"}, ""},
      {"a refusal", RelayReply{401, R"({"message":"bad token"})"}, ""},
      {"not JSON", RelayReply{200, "ok"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      relay_.push_reply(RelayCall::status, *c.reply);
    }
    if (!c.chain.empty()) {
      relay_.set_chain(c.chain);
    }
    FolderWatch watch(dir_);
    const auto identity = Identity::ready(dir_, client());
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(*identity, stored_);
    EXPECT_TRUE(watch.events().empty());
  }
  EXPECT_EQ(relay_.requests().size(), requests_before_ + cases.size()) << "one status read each";
}

TEST_F(Renewal, AnUnreachableRelayGivesTheStoredIdentityAfterSixAttempts) {
  auto settings = relay_.settings();
  {
    TestRelay gone;
    settings.port = gone.port();
  }
  const auto identity = Identity::ready(dir_, tunnel::ApiClient{settings, pauses_.pause()});
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(*identity, stored_);
  EXPECT_EQ(pauses_.taken(), (std::vector<Milliseconds>{Milliseconds(250), Milliseconds(500), Milliseconds(1000),
                                                        Milliseconds(2000), Milliseconds(4000)}));
}

// ---------------------------------------------------------------------------------------------
// The identity lock

class RecordingHost final : public TunnelHost {
 public:
  explicit RecordingHost(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void send(Event) override {}
  Secret secret() override { return {}; }
  UpstreamProvider upstream_provider(const std::string&) override { return {}; }
  asio::any_io_executor executor() override { return executor_; }

 private:
  asio::any_io_executor executor_;
};

// A pause that holds every job until the test opens it, whether the job is wanted or not.
class Gate {
 public:
  tunnel::Pause pause() {
    return [this](Milliseconds, std::stop_token) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

std::future<Result<Identity>> start_ensure(runtime::Runtime& rt, std::shared_ptr<tunnel::Inner> inner) {
  auto promise = std::make_shared<std::promise<Result<Identity>>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), tunnel::ensure_identity(std::move(inner)),
                 [promise](std::exception_ptr failure, Result<Identity> result) {
                   if (failure) {
                     promise->set_exception(failure);
                   } else {
                     promise->set_value(std::move(result));
                   }
                 });
  return future;
}

// Sets its flag when the task's frame goes, whether it ran to its end or was cancelled.
struct ExitMark {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ExitMark() = default;
  ExitMark(ExitMark&&) noexcept = default;
  ~ExitMark() {
    if (gone) {
      gone->store(true);
    }
  }
};

asio::awaitable<void> ensure_and_drop(std::shared_ptr<tunnel::Inner> inner, ExitMark) {
  auto ignored = co_await tunnel::ensure_identity(std::move(inner));
}

TEST_F(Provisioning, TwoPhonesAtOnceOnAnEmptyFolderCreateOneTunnel) {
  runtime::Runtime rt(2);
  relay_.set_pending_polls(1);
  auto registry = Tunnel::make(std::make_shared<RecordingHost>(rt.executor()), data_.path(), relay_.settings(), {},
                               pauses_.pause());
  auto first = start_ensure(rt, registry.inner());
  auto second = start_ensure(rt, registry.inner());
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), status(1), status(1)}))
      << "the second job found the identity and only looked for a renewal";
  EXPECT_FALSE(registry.inner()->identity_lock.locked());
}

TEST_F(Provisioning, ACancelledWaitKeepsTheLockUntilItsJobHasEndedAndTheJobStopsAtItsNextPause) {
  runtime::Runtime rt(2);
  relay_.set_pending_polls(1000);
  Gate gate;
  auto registry = Tunnel::make(std::make_shared<RecordingHost>(rt.executor()), data_.path(), relay_.settings(), {},
                               gate.pause());
  const auto& inner = registry.inner();

  ExitMark mark;
  const auto gone = mark.gone;
  auto waiter = runtime::spawn(rt.executor(), ensure_and_drop(inner, std::move(mark)));
  ASSERT_TRUE(gate.wait_entered(1));  // the job polls and is held in its pause
  waiter.abort();
  for (int i = 0; i < 1000 && !gone->load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone->load());
  EXPECT_TRUE(inner->identity_lock.locked()) << "the job still runs";

  auto next = start_ensure(rt, inner);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout) << "a second job must wait for the first";
  const auto calls_while_held = calls(relay_);

  relay_.set_pending_polls(0);
  gate.open();
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  const auto identity = next.get();
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(calls_while_held, (std::vector<std::string>{create, submit(1)}));
  // The abandoned job made no further call after its pause; the next one resumed its tunnel.
  EXPECT_EQ(calls(relay_), (std::vector<std::string>{create, submit(1), submit(1)}));
  EXPECT_EQ(identity->id, "tunnel-1");
}

TEST_F(Provisioning, ARefreshPutsTheRenewedIdentitysAcceptorIntoTheQueue) {
  runtime::Runtime rt(2);
  auto registry = Tunnel::make(std::make_shared<RecordingHost>(rt.executor()), data_.path(), relay_.settings(), {},
                               pauses_.pause());
  ASSERT_TRUE(tunnel::provision(dir_, client()));
  relay_.reissue();
  auto [acceptors, session] = runtime::make_channel<proxy::TlsAcceptor>(1);
  testing::run_async(rt, tunnel::refresh_identity(registry.inner(), acceptors));
  auto received = session.try_receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(testing::tls_handshake(*received, relay_.ca_pem(), "x.t1.relay.test").error, "");
  EXPECT_EQ(read_file(dir_ / "certificate.pem"), relay_.tunnels()[0].certificate);

  // A broken identity gives no acceptor and sends nothing.
  const auto key = read_file(dir_ / "private-key.pem").value();
  testing::write_file(dir_ / "private-key.pem", "no key");
  testing::run_async(rt, tunnel::refresh_identity(registry.inner(), acceptors));
  EXPECT_FALSE(session.try_receive());

  // A session that has gone takes nothing, and the refresh ends all the same.
  testing::write_file(dir_ / "private-key.pem", key);
  { auto gone = std::move(session); }
  testing::run_async(rt, tunnel::refresh_identity(registry.inner(), acceptors));
}

TEST(CertificateRequest, HoldsTheHostNameAsItsOnlySubjectAndItsTwoNames) {
  const auto request = tunnel::make_certificate_request("t9.relay.test");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_TRUE(request->csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(request->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(testing::check_certificate_request(request->csr, "t9.relay.test"), std::nullopt);
  EXPECT_EQ(testing::check_certificate_request(request->csr, "t8.relay.test"),
            "subject is not the common name alone");
}

}  // namespace
}  // namespace lanternquill::tunnel
