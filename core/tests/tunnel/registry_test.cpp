#include "tunnel/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lanternquill {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TunnelStatus off() { return {TunnelStatus::Off{}}; }
TunnelStatus provisioning() { return {TunnelStatus::Provisioning{}}; }
TunnelStatus connecting() { return {TunnelStatus::Connecting{}}; }
TunnelStatus online(std::string host) { return {TunnelStatus::Online{std::move(host)}}; }
TunnelStatus failed(std::string why) { return {TunnelStatus::Failed{std::move(why)}}; }

// The engine as the registry sees it: the posted statuses are kept.
class RecordingHost final : public TunnelHost {
 public:
  explicit RecordingHost(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void send(Event event) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::get<Event::TunnelChanged>(event.value).status);
  }
  Secret secret() override { return {}; }
  UpstreamProvider upstream_provider(const std::string&) override { return {}; }
  asio::any_io_executor executor() override { return executor_; }

  std::vector<TunnelStatus> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<TunnelStatus> posted_;
};

// Which supervisors were started (in order, "route=udid") and which have ended.
struct SupervisorLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::multiset<std::string> ended;

  bool wait_ended(const std::multiset<std::string>& expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return ended == expected; });
  }
};

// Destroyed with the supervisor's frame, whether it ever ran or not.
struct EndMark {
  EndMark(std::shared_ptr<SupervisorLog> l, std::string r) : log(std::move(l)), route(std::move(r)) {}
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;
  std::shared_ptr<SupervisorLog> log;
  std::string route;
  ~EndMark() {
    std::lock_guard lock(log->mutex);
    log->ended.insert(route);
    log->changed.notify_all();
  }
};

asio::awaitable<void> parked([[maybe_unused]] std::shared_ptr<EndMark> mark) {
  co_await runtime::sleep_for(1h);
}

tunnel::Supervisor parked_supervisor(std::shared_ptr<SupervisorLog> log) {
  return [log](Tunnel, std::string route, std::string udid) {
    {
      std::lock_guard lock(log->mutex);
      log->started.push_back(route + "=" + udid);
    }
    return parked(std::make_shared<EndMark>(log, std::move(route)));
  };
}

using Routes = std::map<std::string, std::string>;

struct Update {
  std::optional<Routes> wanted;
};
struct Report {
  std::string route;
  TunnelStatus status;
};
using Step = std::variant<Update, Report>;

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<TunnelStatus> posted;
  std::vector<std::string> started;
  std::multiset<std::string> ended;
};

TEST(Registry, UpdatesAndReportsStartCancelAndPostAsTheTableSays) {
  const std::vector<Case> cases{
      {"nothing while nothing runs posts nothing", {Update{std::nullopt}}, {}, {}, {}},
      {"two new routes start two supervisors and post nothing",
       {Update{Routes{{"a", "u1"}, {"b", "u2"}}}},
       {},
       {"a=u1", "b=u2"},
       {}},
      {"the same map twice starts nothing the second time",
       {Update{Routes{{"a", "u1"}}}, Update{Routes{{"a", "u1"}}}},
       {},
       {"a=u1"},
       {}},
      {"a running route is never restarted or handed another udid",
       {Update{Routes{{"a", "u1"}}}, Update{Routes{{"a", "u2"}}}},
       {},
       {"a=u1"},
       {}},
      {"nothing while one route runs cancels it and posts off",
       {Update{Routes{{"a", "u1"}}}, Update{std::nullopt}},
       {off()},
       {"a=u1"},
       {"a"}},
      {"removing one of two posts the fold of the remaining one",
       {Update{Routes{{"a", "u1"}, {"b", "u2"}}}, Report{"a", online("h")}, Report{"b", failed("x")},
        Update{Routes{{"a", "u1"}}}},
       {online("h"), failed("x"), online("h")},
       {"a=u1", "b=u2"},
       {"b"}},
      {"a remaining route that never reported folds to off",
       {Update{Routes{{"a", "u1"}, {"b", "u2"}}}, Report{"a", failed("x")}, Update{Routes{{"b", "u2"}}}},
       {failed("x"), off()},
       {"a=u1", "b=u2"},
       {"a"}},
      {"a report for a route never started changes nothing", {Report{"c", online("h")}}, {}, {}, {}},
      {"a report for a removed route changes nothing",
       {Update{Routes{{"a", "u1"}}}, Update{std::nullopt}, Report{"a", connecting()}},
       {off()},
       {"a=u1"},
       {"a"}},
      {"two equal reports post twice",
       {Update{Routes{{"a", "u1"}}}, Report{"a", connecting()}, Report{"a", connecting()}},
       {connecting(), connecting()},
       {"a=u1"},
       {}},
      {"a route wanted again starts afresh without its old status",
       {Update{Routes{{"a", "u1"}}}, Report{"a", online("h")}, Update{std::nullopt}, Update{Routes{{"a", "u1"}}},
        Report{"a", provisioning()}},
       {online("h"), off(), provisioning()},
       {"a=u1", "a=u1"},
       {"a"}},
  };
  runtime::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<RecordingHost>(rt.executor());
    auto log = std::make_shared<SupervisorLog>();
    auto registry = Tunnel::make(host, "/data", tunnel::RelaySettings{}, parked_supervisor(log));
    for (const auto& step : c.steps) {
      if (const auto* update = std::get_if<Update>(&step)) {
        registry.update(update->wanted);
      } else {
        const auto& report = std::get<Report>(step);
        registry.report(report.route, report.status);
      }
    }
    EXPECT_EQ(host->posted(), c.posted);
    {
      std::lock_guard lock(log->mutex);
      EXPECT_EQ(log->started, c.started);
    }
    EXPECT_TRUE(log->wait_ended(c.ended));
    registry.update(std::nullopt);  // ends the rest before the next case
  }
}

TEST(Registry, TheTunnelFolderIsTheDataFoldersTunnel) {
  auto registry = Tunnel::make(nullptr, "/data/LanternQuill", tunnel::RelaySettings{}, {});
  EXPECT_EQ(registry.inner()->dir, std::filesystem::path("/data/LanternQuill/tunnel"));
  EXPECT_FALSE(registry.inner()->identity_lock.locked());
}

TEST(Registry, TheFoldTakesTheFirstFailureThenProvisioningThenConnectingThenTheFirstRoute) {
  struct FoldCase {
    const char* name;
    std::map<std::string, TunnelStatus> statuses;
    TunnelStatus folded;
  };
  const std::vector<FoldCase> cases{
      {"online and connecting", {{"a", online("h")}, {"b", connecting()}}, connecting()},
      {"two failures", {{"a", failed("x")}, {"b", failed("y")}}, failed("x")},
      {"provisioning and a failure", {{"a", provisioning()}, {"b", failed("z")}}, failed("z")},
      {"provisioning before connecting", {{"a", connecting()}, {"b", provisioning()}}, provisioning()},
      {"two online", {{"a", online("h1")}, {"b", online("h2")}}, online("h1")},
      {"off before online in route order", {{"a", off()}, {"b", online("h")}}, off()},
      {"nothing", {}, off()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::Table table;
    table.statuses = c.statuses;
    EXPECT_EQ(tunnel::overall_status(table), c.folded);
  }
}

}  // namespace
}  // namespace lanternquill
