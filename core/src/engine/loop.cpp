// The running engine: start-up and stop of its tasks, the event loop, reconciliation, the phone
// monitor, the subscriptions and the upstream providers.
#include "engine/detail/control.hpp"
#include "engine/detail/loop.hpp"
#include "engine/detail/record.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <iostream>

namespace lanternquill {
namespace engine {

namespace {

// Used when start is given no platform: the monitor then posts empty link lists and no routing,
// and no phone gets a name.
class EmptyPlatform final : public Platform {
 public:
  std::vector<Link> links() override { return {}; }
  std::optional<Routing> routing() override { return std::nullopt; }
  std::optional<std::string> phone_name(const std::string&) override { return std::nullopt; }
  Result<std::string> fix_routing() override { return Error::text("routing repair is not available on this system"); }
};

// Used when the tunnel seam gives no registry, so reconcile's updates and stop's call do nothing.
class IgnoringRegistry final : public TunnelRegistry {
 public:
  void update(std::optional<std::map<std::string, std::string>>) override {}
  void stop() override {}
};

using runtime::report;

// One event, start to end. Never throws: a failure is reported and the loop goes on.
void apply_event(const Engine& self, const Event& event, LogFile& log, ListenerTable& listeners,
                 const ListenerFactory& listen, TunnelRegistry& tunnel) noexcept {
  try {
    auto& inner = *self.inner();
    const auto current = inner.state_tx.get();
    State next = state::reduce(*current, event);
    // An event that leaves the state unchanged is not logged, not listed in recent and not
    // published, and reconcile does not run.
    if (next == *current) {
      return;
    }
    // Only decision events reach events.jsonl. A failed write is printed, but the new state is
    // still published.
    if (event.is_decision()) {
      if (auto wrote = log.append(event); !wrote) {
        std::cerr << "lanternquill: cannot write events.jsonl: " + wrote.error().message() + "\n";
      }
    }
    std::string line = now_iso8601() + " " + state::event_json(event);
    {
      std::lock_guard lock(inner.recent.mutex);
      inner.recent.value.push_back(std::move(line));
      while (inner.recent.value.size() > recent_limit) {
        inner.recent.value.pop_front();
      }
    }
    inner.state_tx.publish(std::move(next));
    // The loop is the only publisher, so this is the state just published.
    const auto published = inner.state_tx.get();
    // Reconcile runs on the state just published, so listeners and routes follow what subscribers
    // see.
    reconcile(self, *published, listeners, listen, tunnel);
  } catch (const std::exception& failure) {
    report("an event could not be handled", failure);
  }
}

// The event loop sends the ack after apply_event returns, whether or not handling failed. The
// record is released before suspending, so a waiting sender holds no reference to it.
asio::awaitable<void> post_and_wait(std::shared_ptr<Inner> inner, Event event) {
  auto [ack, wait] = runtime::Ack::make();
  inner->events_tx->push(QueueItem(std::move(event), std::optional<runtime::Ack>(std::move(ack))));
  inner.reset();
  co_await wait.wait();
}

// A platform read that failed: the last observation stands, and the failure is told.
void report_failed_read(std::string_view what, const Error& failure) {
  std::cerr << "lanternquill: cannot read " + std::string(what) + ": " + failure.message() + "\n";
}

// An empty list that was read successfully is still posted and records that no phone is attached.
// Only a failed read leaves the state as it was. The call waits until the loop has applied the
// links.
asio::awaitable<void> observe_links(Engine self, std::shared_ptr<Platform> platform) {
  auto links_job = [platform] { return platform->links(); };
  auto listing = runtime::run_blocking(self.inner()->jobs, std::move(links_job));
  auto links = co_await std::move(listing);
  if (!links) {
    report_failed_read("the phone links", links.error());  // not "no phones": the links stay
    co_return;
  }
  Event observed{Event::LinksObserved{std::move(*links)}};
  auto posting = self.send_and_wait(std::move(observed));
  co_await std::move(posting);
}

// Names the phones of one batch one after the other, in link order (so their ports follow that
// order), and records each as seen.
asio::awaitable<void> name_phones(Engine self, std::shared_ptr<Platform> platform, std::vector<Link> fresh) {
  // Each phone's PhoneSeen is applied before the next phone is asked, so one slow phone delays the
  // rest of its batch. A failed read or a missing name falls back to fallback_phone_name.
  for (const auto& link : fresh) {
    auto name_job = [platform, udid = link.udid] { return phone_name_job(*platform, udid); };
    auto naming = runtime::run_blocking(self.inner()->jobs, std::move(name_job));
    auto found = co_await std::move(naming);
    std::string name = found && *found ? std::move(**found) : fallback_phone_name(link.udid);
    Event seen{Event::PhoneSeen{link.udid, std::move(name)}};
    auto recording = self.send_and_wait(std::move(seen));
    co_await std::move(recording);
  }
}

}  // namespace

asio::awaitable<void> observe_routing(Engine engine, std::shared_ptr<Platform> platform) {
  auto routing_job = [platform] { return platform->routing(); };
  auto reading = runtime::run_blocking(engine.inner()->jobs, std::move(routing_job));
  auto routing = co_await std::move(reading);
  if (!routing) {
    report_failed_read("the routing", routing.error());
    co_return;
  }
  // Unlike links, a read that finds no routing posts nothing, so the last observed routing stays.
  if (*routing) {
    Event routed{Event::RoutingObserved{std::move(**routing)}};
    auto observing = engine.send_and_wait(std::move(routed));
    co_await std::move(observing);
  }
}

std::shared_ptr<Platform> empty_platform() {
  // One instance for the process, made on first use and shared by every engine.
  static const auto platform = std::make_shared<EmptyPlatform>();
  return platform;
}

asio::awaitable<void> event_loop(Engine engine, EventReceiver events, LogFile log,
                                 std::shared_ptr<TunnelRegistry> tunnel, ListenerFactory listen) {
  ListenerTable listeners;
  try {
    const auto opening = engine.inner()->state_tx.get();
    // Phones already in the opening state, such as those from the log, get listeners before the
    // first event. A failure here is reported and the loop still runs.
    reconcile(engine, *opening, listeners, listen, *tunnel);
  } catch (const std::exception& failure) {
    report("the listeners and routes could not be brought up", failure);
  }
  for (;;) {
    auto item = co_await events.pop();
    if (!item) {
      co_return;
    }
    apply_event(engine, item->first, log, listeners, listen, *tunnel);
    // apply_event never throws, so a sender waiting in send_and_wait always resumes once its item
    // is popped.
    if (item->second) {
      item->second->send();
    }
  }
}

asio::awaitable<void> watch_phones(Engine engine, std::shared_ptr<Platform> platform,
                                   std::chrono::steady_clock::duration period) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, period);
  // The batch of new phones being named: a task of its own, so that the passes go on observing
  // links and routing however long a phone takes to tell its name. One batch at a time; phones
  // that turn up meanwhile are named by the next batch.
  runtime::AbortOnDrop naming;
  for (;;) {
    co_await ticker.tick();
    try {
      auto links = observe_links(engine, platform);
      co_await std::move(links);
      // Only one batch runs at a time. Because the links were awaited first, a phone first listed
      // in this pass is already in new_phones.
      if (naming.finished()) {
        // The state already holds the links just posted.
        if (auto fresh = state::new_phones(engine.state()); !fresh.empty()) {
          naming = engine.spawn(name_phones(engine, platform, std::move(fresh)));
        }
      }
      auto routing = observe_routing(engine, platform);
      co_await std::move(routing);
    } catch (const boost::system::system_error& failure) {
      // Cancellation is passed on so the monitor ends with the engine. Any other failure costs one
      // pass, and the next tick tries again.
      if (runtime::is_cancellation(failure)) {
        throw;
      }
      report("the phone monitor's pass failed", failure);
    } catch (const std::exception& failure) {
      report("the phone monitor's pass failed", failure);
    }
  }
}

std::optional<std::string> phone_name_job(Platform& platform, const std::string& udid) {
  return platform.phone_name(udid);
}

// Keeps the last four characters, counting only non-continuation UTF-8 bytes so a multibyte
// character is never split. A udid ending in "2B3C" gives "iPhone 2B3C". A udid shorter than four
// characters is kept whole.
std::string fallback_phone_name(std::string_view udid) {
  std::size_t start = udid.size();
  for (int characters = 0; start > 0 && characters < 4;) {
    --start;
    if ((static_cast<unsigned char>(udid[start]) & 0xC0U) != 0x80U) {
      ++characters;  // a lead byte starts a character
    }
  }
  return "iPhone " + std::string(udid.substr(start));
}

void reconcile(const Engine& engine, const State& state, ListenerTable& listeners, const ListenerFactory& listen,
               TunnelRegistry& tunnel) {
  const auto known = state::known_phones(state.events);
  std::map<std::uint16_t, std::string> wanted;
  for (const auto& phone : known) {
    // emplace keeps the first phone listed for a port, so a later phone with the same port gets no
    // listener.
    wanted.emplace(phone.port, phone.udid);
  }
  for (auto entry = listeners.begin(); entry != listeners.end();) {
    // A port that is still wanted keeps its listener even if it now maps to another udid.
    if (wanted.contains(entry->first)) {
      ++entry;
    } else {
      entry->second.abort();
      entry = listeners.erase(entry);
    }
  }
  for (const auto& [port, udid] : wanted) {
    if (!listeners.contains(port)) {
      // Without a factory the port still gets an entry, an empty handle, so later reconciles don't
      // try it again.
      listeners.emplace(port, listen ? listen(engine, udid, port) : runtime::AbortOnDrop());
    }
  }
  if (known.empty() || !state::tunnel_on(state.events)) {
    tunnel.update(std::nullopt);
  } else {
    tunnel.update(state::tunnel_routes(state));
  }
}

}  // namespace engine

// Taking the startup pair under its lock lets only one call succeed: a second start, or any start
// after stop, finds it empty. The control socket is bound before any task runs. The platform,
// executor and tunnel are then stored, and the event loop, monitor and control server are spawned.
Result<void> Engine::start(const boost::asio::any_io_executor& executor, engine::Seams seams,
                           engine::Timing timing) const {
  std::optional<engine::Startup> taken;
  {
    std::lock_guard lock(inner_->startup.mutex);
    taken.swap(inner_->startup.value);
  }
  if (!taken) {
    return Error::text(inner_->stopped ? "the engine has stopped" : "the engine already started");
  }
  auto listener = engine::bind_control_socket(inner_->dir, executor);
  if (!listener) {
    return listener.error();
  }
  inner_->serving_control = true;
  auto platform = seams.platform ? std::move(seams.platform) : engine::empty_platform();
  {
    std::lock_guard lock(inner_->platform.mutex);
    inner_->platform.value = platform;
  }
  {
    std::lock_guard lock(inner_->executor.mutex);
    inner_->executor.value = executor;
  }
  std::shared_ptr<engine::TunnelRegistry> tunnel;
  if (seams.tunnel) {
    tunnel = seams.tunnel(*this);
  }
  if (!tunnel) {
    tunnel = std::make_shared<engine::IgnoringRegistry>();
  }
  {
    std::lock_guard lock(inner_->tunnel.mutex);
    // The event loop owns the registry. Inner keeps a reference that stop reads back with lock().
    inner_->tunnel.value = tunnel;
  }
  inner_->tasks.spawn(executor, engine::event_loop(*this, std::move(taken->events_rx), std::move(taken->log),
                                                   std::move(tunnel), std::move(seams.listen)));
  inner_->tasks.spawn(executor, engine::watch_phones(*this, std::move(platform), timing.monitor_period));
  inner_->tasks.spawn(executor, engine::serve_control(std::move(*listener), *this, timing.request_time_limit));
  return {};
}

void Engine::stop() const {
  // Set first, so that a later start reports that the engine has stopped.
  inner_->stopped = true;
  std::optional<engine::Startup> never_started;
  {
    std::lock_guard lock(inner_->startup.mutex);
    never_started.swap(inner_->startup.value);
  }
  never_started.reset();  // closes the queue and the log of an engine that never started
  std::shared_ptr<engine::TunnelRegistry> tunnel;
  {
    std::lock_guard lock(inner_->tunnel.mutex);
    tunnel = std::exchange(inner_->tunnel.value, {}).lock();
  }
  // First, while the event loop that owns it still runs: later updates start nothing.
  if (tunnel) {
    tunnel->stop();
  }
  // The event loop ends once it pops the closed queue. The lock file is released last, after the
  // tasks, the blocking jobs and the socket path.
  inner_->events_tx->close();
  inner_->tasks.close();
  if (!inner_->tasks.wait_empty()) {
    return;  // on a runtime thread: cancelled; the rest follows with the record
  }
  inner_->jobs.wait_idle();
  // The lock is still ours, so no other engine can have bound the socket meanwhile.
  if (inner_->serving_control.exchange(false)) {
    ::unlink(engine::control_socket_path(inner_->dir).c_str());
  }
  std::lock_guard lock(inner_->lock.mutex);
  inner_->lock.value.reset();
}

// No ack is given, so the caller cannot tell when the event was applied.
void Engine::send(Event event) const { inner_->events_tx->push(engine::QueueItem(std::move(event), std::nullopt)); }

boost::asio::awaitable<void> Engine::send_and_wait(Event event) const {
  return engine::post_and_wait(inner_, std::move(event));
}

State Engine::state() const { return *inner_->state_tx.get(); }

engine::Subscription Engine::subscribe(std::function<void()> notice) const {
  return inner_->state_tx.subscribe(std::move(notice), runtime::Watch<State>::FirstNotice::at_once);
}

boost::asio::any_io_executor Engine::executor() const {
  std::lock_guard lock(inner_->executor.mutex);
  return inner_->executor.value;
}

const std::filesystem::path& Engine::directory() const { return inner_->dir; }

// Before start there is no executor, and an empty handle comes back with nothing run.
runtime::AbortOnDrop Engine::spawn(boost::asio::awaitable<void> task) const {
  const auto on = executor();
  if (!on) {
    return {};
  }
  return inner_->tasks.spawn_with_handle(on, std::move(task));
}

// Gives false before start. Otherwise no handle is kept to abort the task.
bool Engine::spawn_detached(boost::asio::awaitable<void> task) const {
  const auto on = executor();
  if (!on) {
    return false;
  }
  return inner_->tasks.start(runtime::spread(on), std::move(task)) != nullptr;
}

UpstreamProvider Engine::upstream_provider(std::string udid) const {
  // The state is read at each call, not at creation. The captured engine keeps the record alive
  // for as long as the provider lives.
  return [self = *this, udid = std::move(udid)] { return state::upstream(*self.inner()->state_tx.get(), udid); };
}

}  // namespace lanternquill
