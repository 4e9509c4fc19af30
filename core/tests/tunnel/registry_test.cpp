/*
 * Tests the tunnel registry by feeding it route-map updates and status reports, with supervisors
 * that only park and record when they start and end. It then compares what the host was posted,
 * which supervisors started and which ended. Other tests check that concurrent reports leave the
 * host showing the table's fold, and that a supervisor started inside an update can report at
 * once. They also check that dropping the last handle ends every supervisor and frees the inner
 * record, the tunnel folder's path, and the fold's order of precedence. SupervisorLog is shared
 * between supervisor frames, which write it through EndMark destructors, and the test thread,
 * which waits on its condition variable.
 */
#include "tunnel/registry.hpp"

#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "tunnel/detail/registry.hpp"
#include "tunnel/host.hpp"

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

namespace lanternquill::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::connecting;
using testing::failed;
using testing::off;
using testing::online;
using testing::provisioning;
using testing::RecordingHost;

// Which supervisors were started (in order, "route=udid"), with the generation of each route's
// latest run, and which have ended.
struct SupervisorLog {
  // Guards every field below; each supervisor start and each EndMark destructor takes it.
  std::mutex mutex;
  // Notified on each end so that wait_ended can re-check its predicate.
  std::condition_variable changed;
  std::vector<std::string> started;
  // The generation of each label's most recent run; a label that never started has no entry.
  std::map<std::string, std::uint64_t> generations;
  // A multiset because one route can end more than once, as when "a" is cancelled, wanted again
  // and cancelled again.
  std::multiset<std::string> ended;

  // A route that never started gets generation 0, below any run's, so a report for "c" in the
  // table names no run.
  tunnel::Route latest(const std::string& label) {
    std::lock_guard lock(mutex);
    const auto found = generations.find(label);
    // Builds the route from the label and its latest generation, or 0 when the label is absent.
    return tunnel::Route{label, found == generations.end() ? 0 : found->second};
  }

  // Waits up to 10 s for the ends to match `expected` exactly; an extra or missing end keeps it
  // false.
  bool wait_ended(const std::multiset<std::string>& expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return ended == expected; });
  }
};

// Destroyed with the supervisor's frame, whether it ever ran or not.
struct EndMark {
  // Holds the log by shared_ptr, so the log lives as long as any supervisor frame still holding a
  // mark.
  EndMark(std::shared_ptr<SupervisorLog> l, std::string r) : log(std::move(l)), route(std::move(r)) {}
  // Without a copy, only one destructor can insert the route, so each run is counted as ended
  // once.
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;
  std::shared_ptr<SupervisorLog> log;
  std::string route;
  // Runs when the coroutine frame holding the mark is destroyed, whether the frame was cancelled
  // mid-sleep or never resumed.
  ~EndMark() {
    std::lock_guard lock(log->mutex);
    log->ended.insert(route);
    log->changed.notify_all();
  }
};

// The mark is a parameter only so that it lives exactly as long as the coroutine frame; the
// hour-long sleep keeps the run alive until the registry cancels it.
asio::awaitable<void> parked([[maybe_unused]] std::shared_ptr<EndMark> mark) {
  co_await runtime::sleep_for(1h);
}

// The started entry and the generation check happen when the registry calls the supervisor, before
// the returned coroutine runs.
tunnel::Supervisor parked_supervisor(std::shared_ptr<SupervisorLog> log) {
  return [log](Tunnel, tunnel::Route route, std::string udid) {
    {
      std::lock_guard lock(log->mutex);
      log->started.push_back(route.label + "=" + udid);
      // operator[] yields 0 for a new label, so a first run must carry a generation of at least 1.
      EXPECT_GT(route.generation, log->generations[route.label]) << "each run numbered above the earlier ones";
      log->generations[route.label] = route.generation;
    }
    // The label is moved into the mark only after it has been used in the log above.
    return parked(std::make_shared<EndMark>(log, std::move(route.label)));
  };
}

using Routes = std::map<std::string, std::string>;

struct Update {
  // An empty optional stands for "no routes wanted", which cancels every running route.
  std::optional<Routes> wanted;
};
// A report of the route's latest run.
struct Report {
  std::string route;
  TunnelStatus status;
};
// A report made late by the run before the latest.
struct LateReport {
  std::string route;
  TunnelStatus status;
};
using Step = std::variant<Update, Report, LateReport>;

// One table row: the steps in order, then the statuses the host must have been posted in order,
// the "route=udid" starts in order, and the routes that must have ended.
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
      {"a late report of a cancelled run does not land on the route started again",
       {Update{Routes{{"a", "u1"}}}, Update{std::nullopt}, Update{Routes{{"a", "u1"}}}, LateReport{"a", online("h")},
        Report{"a", connecting()}},
       {off(), connecting()},
       {"a=u1", "a=u1"},
       {"a"}},
  };
  // Two worker threads, so the supervisors run while the test thread calls update and report.
  runtime::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host, log and registry for each case, so no status or run carries over between rows.
    auto host = std::make_shared<RecordingHost>(rt.executor());
    auto log = std::make_shared<SupervisorLog>();
    auto registry = Tunnel::make(host, "/data", tunnel::RelaySettings{}, parked_supervisor(log));
    for (const auto& step : c.steps) {
      if (const auto* update = std::get_if<Update>(&step)) {
        registry.update(update->wanted);
      } else if (const auto* report = std::get_if<Report>(&step)) {
        // Tags the report with the route's latest run, as that run's own supervisor would.
        registry.report(log->latest(report->route), report->status);
      } else {
        const auto& late = std::get<LateReport>(step);
        // Takes a generation below the latest one, which is what a run before the latest would
        // carry; the registry must not apply it to the current run.
        auto earlier = log->latest(late.route);
        --earlier.generation;
        registry.report(earlier, late.status);
      }
    }
    // The whole sequence is compared, so a missing post or a duplicate post both fail the row.
    EXPECT_EQ(host->posted(), c.posted);
    {
      std::lock_guard lock(log->mutex);
      EXPECT_EQ(log->started, c.started);
    }
    // Cancelled frames are destroyed asynchronously, so the ends are waited for rather than read
    // at once.
    EXPECT_TRUE(log->wait_ended(c.ended));
    registry.update(std::nullopt);  // ends the rest before the next case
  }
}

// Checks that reports posted concurrently reach the host in the same order in which they were
// folded.
TEST(Registry, ConcurrentReportsReachTheEngineInTheOrderTheyWereFolded) {
  runtime::Runtime rt(2);
  auto host = std::make_shared<RecordingHost>(rt.executor());
  auto log = std::make_shared<SupervisorLog>();
  auto registry = Tunnel::make(host, "/data", tunnel::RelaySettings{}, parked_supervisor(log));
  registry.update(Routes{{"a", "u1"}, {"b", "u2"}});
  // Waits until "b" has run, so both routes carry a live generation; otherwise the reports would
  // be dropped.
  ASSERT_TRUE(testing::eventually([&] { return log->latest("b").generation != 0; }));
  const auto a = log->latest("a");
  const auto b = log->latest("b");
  // Two routes reporting at once: whatever the interleaving, the last status posted is the fold
  // of the last statuses, as the engine must end up showing it.
  for (int round = 0; round < 200; ++round) {
    // Each thread alternates two statuses so that the fold keeps changing while the two threads
    // interleave.
    std::thread first([&] {
      for (int i = 0; i < 20; ++i) {
        registry.report(a, i % 2 == 0 ? connecting() : online("h"));
      }
    });
    std::thread second([&] {
      for (int i = 0; i < 20; ++i) {
        registry.report(b, i % 2 == 0 ? failed("x") : online("h"));
      }
    });
    first.join();
    second.join();
    TunnelStatus folded;
    {
      // Reads the table under the registry's own lock, the same way a fold inside the registry
      // would.
      std::lock_guard lock(registry.inner()->table_lock);
      folded = tunnel::overall_status(registry.inner()->table);
    }
    // If a thread could post its fold after a later fold had already been posted, the last post
    // would differ from the table's fold.
    ASSERT_EQ(host->posted().back(), folded) << "round " << round;
  }
  registry.update(std::nullopt);
}

// Reports before its first suspension, so the report happens while the update that started it is
// still running.
asio::awaitable<void> report_at_once(Tunnel tunnel, tunnel::Route route) {
  tunnel.report(route, connecting());
  co_await runtime::sleep_for(1h);
}

// Started from a worker thread onto that thread's own context, a supervisor runs at once, inside
// the update; its first report must neither wait for the update's lock nor be dropped.
TEST(Registry, ASupervisorStartedFromAWorkerThreadMayReportOnItsFirstLine) {
  // A single thread, so the update and the supervisor it starts run on the same context.
  runtime::Runtime rt(1);
  auto host = std::make_shared<RecordingHost>(rt.executor());
  auto registry = Tunnel::make(host, "/data", tunnel::RelaySettings{},
                               [](Tunnel tunnel, tunnel::Route route, std::string) { return report_at_once(tunnel, route); });
  // The update is made from inside a coroutine on the worker thread, rather than from the test
  // thread.
  testing::run_async(rt, [](Tunnel tunnel) -> asio::awaitable<void> {
    tunnel.update(Routes{{"a", "u1"}});
    co_return;
  }(registry), 10s);
  // Exactly one post: the first report was neither lost nor blocked behind the update.
  EXPECT_EQ(host->posted(), std::vector<TunnelStatus>{connecting()});
  registry.stop();
}

// Holds a Tunnel handle for its whole life; the report after the sleep is not reached within the
// test.
asio::awaitable<void> parked_holding(Tunnel tunnel, [[maybe_unused]] std::shared_ptr<EndMark> mark) {
  co_await runtime::sleep_for(1h);
  tunnel.report({}, off());
}

// Supervisors hold the registry they report to: that must not keep them running once the last
// owner's handle is gone, nor keep the record alive.
TEST(Registry, DroppingTheLastOwningHandleEndsTheSupervisors) {
  runtime::Runtime rt(2);
  auto log = std::make_shared<SupervisorLog>();
  // Wrapped in an optional so that reset() destroys this handle at a chosen point.
  auto registry = std::make_optional(
      Tunnel::make(std::make_shared<RecordingHost>(rt.executor()), "/data", tunnel::RelaySettings{},
                   [log](Tunnel tunnel, tunnel::Route route, std::string) {
                     return parked_holding(std::move(tunnel), std::make_shared<EndMark>(log, route.label));
                   }));
  registry->update(Routes{{"a", "u1"}, {"b", "u2"}});
  // A weak_ptr so the test can observe when the record is freed without keeping it alive.
  const std::weak_ptr<tunnel::Inner> record = registry->inner();
  // A second owning handle, made so the test can show that only dropping both ends the
  // supervisors.
  auto copy = std::make_optional(*registry);  // owners' copies own it alike
  registry.reset();
  copy.reset();
  // Both supervisors end, although each of them still holds a Tunnel handle of its own.
  EXPECT_TRUE(log->wait_ended({"a", "b"}));
  // The handles the supervisors hold do not keep the inner record alive once both owning handles
  // are gone.
  EXPECT_TRUE(testing::eventually([&] { return record.expired(); }));
}

TEST(Registry, TheTunnelFolderIsTheDataFoldersTunnel) {
  // A null host and an empty supervisor are enough here, since no update is made.
  auto registry = Tunnel::make(nullptr, "/data/LanternQuill", tunnel::RelaySettings{}, {});
  // The tunnel folder is the data folder plus "tunnel".
  EXPECT_EQ(registry.inner()->dir, std::filesystem::path("/data/LanternQuill/tunnel"));
  // Making the registry does not take the identity lock.
  EXPECT_FALSE(registry.inner()->identity_lock.locked());
}

// The fold picks the first failure in route order, else provisioning, else connecting, else the
// first route's status; an empty table folds to off.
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
    // The table is built directly, so the fold is tested without any registry, host or supervisor.
    tunnel::Table table;
    table.statuses = c.statuses;
    EXPECT_EQ(tunnel::overall_status(table), c.folded);
  }
}

}  // namespace
}  // namespace lanternquill::tunnel
