// lq-bench: measures the phone's proxy against the same traffic sent directly, all over the
// loopback interface. The proxy (lq-bench-proxy) runs as a process of its own on a development
// link on `lo`; this process holds the destinations (a bulk server and echo servers) and the
// clients. See usage() for the options; --smoke is a run of seconds that fails only on a
// functional error.
#include "client.hpp"
#include "contexts.hpp"
#include "proxy_process.hpp"
#include "servers.hpp"
#include "watchdog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::bench {
namespace {

using namespace std::chrono_literals;

/// A functional error: wrong bytes, a lost tunnel, a proxy that ended. Ends the benchmark.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool smoke = false;
  unsigned runs = 3;
  std::uint64_t bulk_bytes = std::uint64_t{1} << 30;  // per tunnel and transfer
  std::size_t setups = 2000;
  std::size_t trickle_bytes = 65000;  // of the head the byte-at-a-time client sends
  std::vector<std::size_t> idle_counts{1000, 5000};
  std::size_t hold = 0;  // 0: as many tunnels as the descriptor limits allow
  unsigned threads = 0;  // of this process's I/O contexts; 0: one per hardware thread
  unsigned proxy_threads = 0;
  std::string proxy_program;
  std::string relay_program;
  std::chrono::seconds phase_limit{180};
  std::vector<std::string> parts{"bulk", "setup", "trickle", "idle", "hold"};

  [[nodiscard]] bool wants(std::string_view part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

constexpr std::array<Mode, 3> all_modes{Mode::direct, Mode::http_connect, Mode::socks5};
constexpr std::array<Mode, 2> proxy_modes{Mode::http_connect, Mode::socks5};
// Set-ups are also measured through the peer relay.
constexpr std::array<Mode, 4> setup_modes{Mode::direct, Mode::http_connect, Mode::socks5, Mode::relay};
constexpr std::size_t open_concurrency = 32;
constexpr std::size_t bulk_many = 8;

template <class T>
T value_or_fail(Result<T> result, const std::string& what) {
  if (!result) {
    throw Failure(what + ": " + result.error().message());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// A task's result in a box a future can hold (a future's value must be default-constructible).
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
std::future<std::optional<T>> start_task(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto result = promise->get_future();
  asio::co_spawn(executor, boxed(std::move(task)), [promise](std::exception_ptr failure, std::optional<T> value) {
    if (failure) {
      promise->set_exception(failure);
    } else {
      promise->set_value(std::move(value));
    }
  });
  return result;
}

std::future<void> start_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto promise = std::make_shared<std::promise<void>>();
  auto result = promise->get_future();
  asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr failure) {
    if (failure) {
      promise->set_exception(failure);
    } else {
      promise->set_value();
    }
  });
  return result;
}

template <class T>
T wait_for(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  return std::move(*start_task(executor, std::move(task)).get());
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// ---- bulk throughput

// Bytes per second of `tunnels` transfers of `size` bytes each, run at once.
double bulk(Contexts& contexts, Route route, std::uint16_t port, std::size_t tunnels, bool down, std::uint64_t size) {
  const std::string what = std::string(mode_name(route.mode)) + (down ? " download" : " upload") + " over " +
                           std::to_string(tunnels) + " tunnel(s)";
  std::vector<std::future<std::optional<Result<tcp::socket>>>> opening;
  for (std::size_t i = 0; i < tunnels; ++i) {
    const auto executor = contexts.next();
    opening.push_back(start_task(executor, open_tunnel(executor, route, port)));
  }
  std::vector<tcp::socket> sockets;
  for (auto& pending : opening) {
    sockets.push_back(value_or_fail(std::move(*pending.get()), what));
  }
  const auto start = Clock::now();
  std::vector<std::future<std::optional<Result<void>>>> moving;
  for (auto& socket : sockets) {
    const auto executor = socket.get_executor();
    moving.push_back(start_task(executor, down ? download(std::move(socket), size) : upload(std::move(socket), size)));
  }
  for (auto& pending : moving) {
    value_or_fail(std::move(*pending.get()), what);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(size) * static_cast<double>(tunnels) / took.count();
}

// ---- set-up latency

struct SetupTimes {
  std::vector<double> total;  // microseconds, from connect until the echo came back
  std::vector<double> reply;  // microseconds, from connect until the tunnel reply
};

struct SetupTarget {
  Route route;
  std::uint16_t port = 0;  // of the echo server
};

// `count` set-ups to the target, one after another.
asio::awaitable<Result<SetupTimes>> setups(asio::any_io_executor executor, SetupTarget target, std::size_t count) {
  SetupTimes times;
  times.total.reserve(count);
  times.reply.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    Clock::time_point replied;
    auto opening = open_tunnel(executor, target.route, target.port, &replied);
    auto socket = co_await std::move(opening);
    if (!socket) {
      co_return socket.error();
    }
    auto echoing = echo_once(*socket, i);
    if (auto echoed = co_await std::move(echoing); !echoed) {
      co_return echoed.error();
    }
    const auto done = Clock::now();
    times.total.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    times.reply.push_back(std::chrono::duration<double, std::micro>(replied - start).count());
  }
  co_return times;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// ---- many open tunnels

// Tunnels opened (and checked) by a few workers at once. Worker w of n serves the tunnels whose
// index is w modulo n, always on the same thread.
struct Batch {
  Route route;
  std::uint16_t port = 0;
  std::vector<std::optional<tcp::socket>>* slots = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::atomic<std::size_t> lost{0};
  std::mutex mutex;
  std::string first_error;

  void fail(const Error& error) {
    ++lost;
    std::lock_guard lock(mutex);
    if (first_error.empty()) {
      first_error = error.message();
    }
  }
};

std::size_t first_of(std::size_t begin, std::size_t worker) {
  return begin + (worker + open_concurrency - begin % open_concurrency) % open_concurrency;
}

asio::awaitable<void> open_worker(asio::any_io_executor executor, std::shared_ptr<Batch> batch, std::size_t worker) {
  for (std::size_t i = first_of(batch->begin, worker); i < batch->end; i += open_concurrency) {
    auto opening = open_tunnel(executor, batch->route, batch->port);
    auto socket = co_await std::move(opening);
    if (!socket) {
      batch->fail(socket.error());
      continue;
    }
    auto echoing = echo_once(*socket, i);
    if (auto echoed = co_await std::move(echoing); !echoed) {
      batch->fail(echoed.error());
      continue;
    }
    (*batch->slots)[i].emplace(std::move(*socket));
  }
}

asio::awaitable<void> check_worker(std::shared_ptr<Batch> batch, std::size_t worker) {
  for (std::size_t i = first_of(0, worker); i < batch->end; i += open_concurrency) {
    auto& slot = (*batch->slots)[i];
    if (!slot) {
      continue;  // lost when it was opened
    }
    auto echoing = echo_once(*slot, i + (std::uint64_t{1} << 40));
    if (auto echoed = co_await std::move(echoing); !echoed) {
      batch->fail(echoed.error());
      slot.reset();
    }
  }
}

// A set of open tunnels to one echo server.
class Tunnels {
 public:
  Tunnels(Contexts& contexts, Route route, std::uint16_t port) : contexts_(contexts), route_(route), port_(port) {}
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels() { close(); }

  /// Opens tunnels until `count` are open, each checked with one echo; the number lost.
  std::size_t grow_to(std::size_t count, std::string& first_error) {
    const std::size_t begin = slots_.size();
    slots_.resize(std::max(begin, count));
    auto batch = make_batch(begin);
    run(batch, false);
    first_error = batch->first_error;
    return batch->lost;
  }

  /// Checks that every tunnel still echoes; the number lost.
  std::size_t check(std::string& first_error) {
    auto batch = make_batch(0);
    run(batch, true);
    first_error = batch->first_error;
    return batch->lost;
  }

  void close() {
    for (auto& slot : slots_) {
      if (slot) {
        reset(*slot);
      }
    }
    slots_.clear();
  }

 private:
  std::shared_ptr<Batch> make_batch(std::size_t begin) {
    auto batch = std::make_shared<Batch>();
    batch->route = route_;
    batch->port = port_;
    batch->slots = &slots_;
    batch->begin = begin;
    batch->end = slots_.size();
    return batch;
  }

  void run(const std::shared_ptr<Batch>& batch, bool checking) {
    std::vector<std::future<void>> workers;
    for (std::size_t i = 0; i < open_concurrency; ++i) {
      const auto executor = contexts_.executor(i);
      workers.push_back(start_task(executor, checking ? check_worker(batch, i) : open_worker(executor, batch, i)));
    }
    for (auto& worker : workers) {
      worker.get();
    }
  }

  Contexts& contexts_;
  Route route_;
  std::uint16_t port_;
  std::vector<std::optional<tcp::socket>> slots_;
};

void settle() { std::this_thread::sleep_for(200ms); }

// Pooled pipes (two descriptors each) that the proxy may keep after its tunnels closed.
constexpr std::size_t kept_descriptors = 2 * 64 + 16;

// Waits until the proxy has closed the descriptors of its ended tunnels.
void wait_released(const ProxyProcess& proxy, std::size_t before) {
  const auto deadline = Clock::now() + 20s;
  std::size_t open = proxy.open_descriptors();
  while (open > before + kept_descriptors) {
    if (Clock::now() > deadline) {
      throw Failure("the proxy still holds " + std::to_string(open) + " descriptors 20 s after its tunnels closed (" +
                    std::to_string(before) + " before)");
    }
    std::this_thread::sleep_for(10ms);
    open = proxy.open_descriptors();
  }
}

void expect_none_lost(std::size_t lost, std::size_t of, const std::string& what, const std::string& first_error) {
  if (lost > 0) {
    throw Failure(std::to_string(lost) + " of " + std::to_string(of) + " " + what + " lost: " + first_error);
  }
}

// How many tunnels both processes can hold at once: two descriptors per tunnel on either side
// (the proxy also takes pipes while it moves bytes), and no more than one destination's share of
// the ephemeral ports, since every tunnel is a client connection to the proxy and a proxy
// connection to one echo server.
std::size_t tunnel_budget(const ProxyProcess& proxy) {
  const std::size_t proxy_open = proxy.open_descriptors();
  const std::size_t proxy_reserve = kept_descriptors + 4 * open_concurrency + 32;
  const std::size_t proxy_limit = proxy.descriptor_limit();
  const std::size_t own_limit = raise_descriptor_limit();
  const std::size_t own_open = own_open_descriptors() + 64;
  std::size_t budget = std::min(proxy_limit > proxy_open + proxy_reserve ? (proxy_limit - proxy_open - proxy_reserve) / 2 : 0,
                                own_limit > own_open ? (own_limit - own_open) / 2 : 0);
  std::size_t low = 32768;
  std::size_t high = 60999;
  if (std::FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(file, "%zu %zu", &low, &high) != 2) {
      low = 32768;
      high = 60999;
    }
    std::fclose(file);
  }
  const std::size_t ports = high >= low ? high - low + 1 : 0;
  return std::min(budget, ports > 1024 ? ports - 1024 : 0);
}

// KiB of resident memory per idle tunnel, at each of `counts` tunnels.
std::vector<double> idle_memory(Contexts& contexts, Route route, std::uint16_t port,
                                const ProxyProcess& proxy, const std::vector<std::size_t>& counts) {
  const std::size_t budget = tunnel_budget(proxy);
  if (counts.back() > budget) {
    throw Failure("the descriptor limits allow only " + std::to_string(budget) + " tunnels, not " +
                  std::to_string(counts.back()) + " idle ones");
  }
  settle();
  const double before = static_cast<double>(proxy.resident_bytes());
  const std::size_t descriptors = proxy.open_descriptors();
  std::vector<double> per_tunnel;
  Tunnels tunnels(contexts, route, port);
  std::string error;
  for (const std::size_t count : counts) {
    expect_none_lost(tunnels.grow_to(count, error), count, "idle tunnels", error);
    settle();
    const double now = static_cast<double>(proxy.resident_bytes());
    per_tunnel.push_back((now - before) / static_cast<double>(count) / 1024.0);
  }
  expect_none_lost(tunnels.check(error), counts.back(), "idle tunnels", error);
  tunnels.close();
  wait_released(proxy, descriptors);
  return per_tunnel;
}

// Opens as many tunnels as the budget allows (or `wanted`), checks that every one still echoes
// once all are open, and returns their number.
std::size_t hold_most(Contexts& contexts, Route route, std::uint16_t port, const ProxyProcess& proxy,
                      std::size_t wanted) {
  const std::size_t descriptors = proxy.open_descriptors();
  std::size_t count = tunnel_budget(proxy);
  if (wanted > 0) {
    count = std::min(count, wanted);
  }
  Tunnels tunnels(contexts, route, port);
  std::string error;
  expect_none_lost(tunnels.grow_to(count, error), count, "held tunnels", error);
  expect_none_lost(tunnels.check(error), count, "held tunnels", error);
  tunnels.close();
  wait_released(proxy, descriptors);
  return count;
}

// ---- a head sent one byte at a time

// Sends a CONNECT head of `trickle_bytes` bytes (at least 64) to the proxy one byte per write (each its own
// segment, after a pause that lets the proxy read the last one alone), then checks the tunnel
// with one echo.
asio::awaitable<Result<void>> trickle(asio::any_io_executor executor, std::uint16_t proxy_port, std::uint16_t port,
                                      std::size_t trickle_bytes) {
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy_port), runtime::use_tuple);
  if (ec) {
    co_return Error::text("connecting: " + ec.message());
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Short header lines: many a CR LF that a search for the end of the head must look at.
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n";
  const std::string line = "X: y\r\n";
  while (head.size() + line.size() + 2 <= trickle_bytes) {
    head += line;
  }
  head.insert(head.size() - 2, std::string(trickle_bytes - 2 - head.size(), 'y'));  // the last line's value
  head += "\r\n";
  runtime::Timer pause(executor);
  for (const char& byte : head) {
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), runtime::use_tuple);
    if (written) {
      co_return Error::text("sending the head: " + written.message());
    }
    pause.expires_after(std::chrono::microseconds(20));
    co_await pause.async_wait(runtime::use_tuple);
  }
  std::string reply(connect_reply.size(), '\0');
  auto [read, m] = co_await asio::async_read(socket, asio::buffer(reply), runtime::use_tuple);
  if (read || reply != connect_reply) {
    co_return Error::text("the proxy did not establish the tunnel: " + (read ? read.message() : reply));
  }
  auto echoing = echo_once(socket, 7);
  co_return co_await std::move(echoing);
}

// ---- one run

// Puts the set-up client's and echo server's threads and the proxies' on one CPU while it lives.
class Pinning {
 public:
  Pinning(Contexts& contexts, std::vector<const ProxyProcess*> proxies)
      : contexts_(contexts), proxies_(std::move(proxies)) {
    ::sched_getaffinity(0, sizeof all_, &all_);
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        last = cpu;
      }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    apply(one);
  }
  ~Pinning() { apply(all_); }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;

 private:
  void apply(const cpu_set_t& cpus) {
    contexts_.pin(0, cpus);
    contexts_.pin(1, cpus);
    for (const auto* proxy : proxies_) {
      proxy->pin(cpus);
    }
  }

  Contexts& contexts_;
  std::vector<const ProxyProcess*> proxies_;
  cpu_set_t all_{};
};

struct Figures {
  double down1 = 0, up1 = 0, down8 = 0, up8 = 0;  // bytes per second
  double setup_p50 = 0, setup_p99 = 0, reply_p50 = 0;  // microseconds
  double core_p50 = 0, core_p99 = 0;                    // the same with every thread on one CPU
  std::vector<double> idle_kib;
  double held = 0;
  double cpu_per_gib = 0;
  double trickle_cpu = 0;  // proxy CPU seconds for one head sent a byte at a time
};

using RunFigures = std::map<Mode, Figures>;

RunFigures one_run(const Options& options, Contexts& contexts, Watchdog& watchdog, unsigned index) {
  const std::string run_name = "run " + std::to_string(index + 1) + ": ";
  Server bulk_server(contexts, Server::Kind::bulk);
  // One echo server per mode, so that no mode meets another's connections in TIME_WAIT.
  std::map<Mode, std::unique_ptr<Server>> echo;
  std::map<Mode, std::optional<ProxyProcess>> proxies;
  std::map<Mode, Route> routes;
  for (const Mode mode : all_modes) {
    echo[mode] = std::make_unique<Server>(contexts, Server::Kind::echo);
    routes[mode] = Route{mode, 0};
  }
  for (const Mode mode : proxy_modes) {
    watchdog.phase(run_name + "starting the proxy", 30s);
    proxies[mode].emplace(value_or_fail(ProxyProcess::start(options.proxy_program, free_port(), options.proxy_threads),
                                        "starting the proxy"));
    watchdog.guard(proxies[mode]->pid());
    routes[mode].proxy_port = proxies[mode]->port();
  }
  auto check_proxies = [&] {
    for (auto& [mode, proxy] : proxies) {
      value_or_fail(proxy->check_alive(), std::string(mode_name(mode)));
    }
  };

  RunFigures figures;
  std::map<Mode, double> cpu;
  std::map<Mode, double> relayed;
  for (const std::size_t tunnels : {std::size_t{1}, bulk_many}) {
    if (!options.wants("bulk")) {
      break;
    }
    for (const bool down : {true, false}) {
      for (const Mode mode : all_modes) {
        watchdog.phase(run_name + std::string(mode_name(mode)) + (down ? " download" : " upload") + " over " +
                           std::to_string(tunnels) + " tunnel(s)",
                       options.phase_limit);
        const double cpu_before = mode == Mode::direct ? 0 : proxies[mode]->cpu_seconds();
        const double rate = bulk(contexts, routes[mode], bulk_server.port(), tunnels, down, options.bulk_bytes);
        if (mode != Mode::direct) {
          cpu[mode] += proxies[mode]->cpu_seconds() - cpu_before;
          relayed[mode] += static_cast<double>(options.bulk_bytes) * static_cast<double>(tunnels);
        }
        auto& f = figures[mode];
        (tunnels == 1 ? (down ? f.down1 : f.up1) : (down ? f.down8 : f.up8)) = rate;
        check_proxies();
      }
    }
  }
  for (const Mode mode : proxy_modes) {
    if (relayed[mode] > 0) {
      figures[mode].cpu_per_gib = cpu[mode] / (relayed[mode] / static_cast<double>(std::uint64_t{1} << 30));
    }
  }

  // The set-ups run on one thread and their echo servers on another, as a client and a server
  // would; then again with both and the proxies on one CPU: what remains is the work of the
  // set-up itself, without the cost of waking a thread on another CPU.
  for (const bool one_cpu : {false, true}) {
    if (!options.wants("setup")) {
      break;
    }
    watchdog.phase(run_name + "set-ups" + (one_cpu ? " on one CPU" : ""), options.phase_limit);
    // Fresh echo servers, so that no set-up meets the connections of the last phase in TIME_WAIT.
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<SetupTarget> targets;
    for (const Mode mode : all_modes) {
      servers.push_back(std::make_unique<Server>(contexts, Server::Kind::echo, 1));
      targets.push_back(SetupTarget{routes[mode], servers.back()->port()});
    }
    // The peer: a plain relay to its own echo server, run as the proxies are.
    servers.push_back(std::make_unique<Server>(contexts, Server::Kind::echo, 1));
    auto relay = value_or_fail(ProxyProcess::start(options.relay_program, free_port(), options.proxy_threads,
                                                   {"--to", std::to_string(servers.back()->port())}),
                               "starting the peer relay");
    watchdog.guard(relay.pid());
    targets.push_back(SetupTarget{Route{Mode::relay, relay.port()}, servers.back()->port()});
    std::optional<Pinning> pinning;
    if (one_cpu) {
      pinning.emplace(contexts,
                      std::vector<const ProxyProcess*>{&*proxies[Mode::http_connect], &*proxies[Mode::socks5], &relay});
    }
    const auto executor = contexts.executor(0);
    for (std::size_t k = 0; k < setup_modes.size(); ++k) {
      auto times = value_or_fail(wait_for(executor, setups(executor, targets[k], options.setups)),
                                 std::string(mode_name(setup_modes[k])) + " set-up");
      auto& f = figures[setup_modes[k]];
      (one_cpu ? f.core_p50 : f.setup_p50) = percentile(times.total, 0.50);
      (one_cpu ? f.core_p99 : f.setup_p99) = percentile(times.total, 0.99);
      if (!one_cpu) {
        f.reply_p50 = percentile(times.reply, 0.50);
      }
    }
    pinning.reset();
    watchdog.release(relay.pid());
    value_or_fail(relay.stop(), "the peer relay");
    check_proxies();
  }

  if (options.wants("trickle")) {
    watchdog.phase(run_name + "a head sent one byte at a time", options.phase_limit);
    const auto executor = contexts.executor(0);
    auto& proxy = *proxies[Mode::http_connect];
    const double before = proxy.cpu_seconds();
    value_or_fail(wait_for(executor, trickle(executor, proxy.port(), echo[Mode::http_connect]->port(), options.trickle_bytes)),
                  "a head sent one byte at a time");
    figures[Mode::http_connect].trickle_cpu = proxy.cpu_seconds() - before;
    check_proxies();
  }

  for (const Mode mode : proxy_modes) {
    if (options.wants("idle")) {
      watchdog.phase(run_name + std::string(mode_name(mode)) + " idle tunnels", options.phase_limit);
      figures[mode].idle_kib = idle_memory(contexts, routes[mode], echo[mode]->port(), *proxies[mode], options.idle_counts);
      check_proxies();
    } else {
      figures[mode].idle_kib.assign(options.idle_counts.size(), 0);
    }
    if (!options.wants("hold")) {
      continue;
    }
    watchdog.phase(run_name + std::string(mode_name(mode)) + " holding tunnels", options.phase_limit);
    figures[mode].held =
        static_cast<double>(hold_most(contexts, routes[mode], echo[mode]->port(), *proxies[mode], options.hold));
    check_proxies();
  }

  for (auto& [mode, proxy] : proxies) {
    watchdog.phase(run_name + "stopping the proxy", 30s);
    watchdog.release(proxy->pid());
    value_or_fail(proxy->stop(), std::string(mode_name(mode)));
  }
  watchdog.idle();
  return figures;
}

// ---- the table

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
  char text[64];
  std::va_list values;
  va_start(values, pattern);
  std::vsnprintf(text, sizeof text, pattern, values);
  va_end(values);
  return text;
}

struct Table {
  std::vector<RunFigures> runs;

  // The median over the runs of one figure of one mode.
  template <class Pick>
  double of(Mode mode, Pick pick) const {
    std::vector<double> values;
    for (const auto& run : runs) {
      values.push_back(pick(run.at(mode)));
    }
    return median(values);
  }

  // The median over the runs of the figure's ratio to direct in the same run.
  template <class Pick>
  double ratio(Mode mode, Pick pick) const {
    std::vector<double> values;
    for (const auto& run : runs) {
      values.push_back(pick(run.at(mode)) / pick(run.at(Mode::direct)));
    }
    return median(values);
  }
};

// A row of the three modes' cells, and the peer relay's where it was measured.
template <std::size_t N>
void print_row(const std::string& label, const std::array<std::string, N>& cells) {
  std::printf("%-30s %-16s %-20s %-20s", label.c_str(), cells[0].c_str(), cells[1].c_str(), cells[2].c_str());
  if constexpr (N > 3) {
    std::printf(" %s", cells[3].c_str());
  }
  std::printf("\n");
}

void print_table(const Table& table, const Options& options) {
  print_row<4>("", {"direct", "http-connect", "socks5", options.wants("setup") ? "peer relay (set-up only)" : ""});
  using Pick = double (*)(const Figures&);
  if (options.wants("bulk")) {
    const std::array<std::pair<const char*, Pick>, 4> throughput{{
        {"1 tunnel download", [](const Figures& f) { return f.down1; }},
        {"1 tunnel upload", [](const Figures& f) { return f.up1; }},
        {"8 tunnels download", [](const Figures& f) { return f.down8; }},
        {"8 tunnels upload", [](const Figures& f) { return f.up8; }},
    }};
    for (const auto& [label, pick] : throughput) {
      std::array<std::string, 3> cells;
      for (std::size_t i = 0; i < all_modes.size(); ++i) {
        cells[i] = format("%.2f GB/s", table.of(all_modes[i], pick) / 1e9);
        if (all_modes[i] != Mode::direct) {
          cells[i] += format(" (%.2f)", table.ratio(all_modes[i], pick));
        }
      }
      print_row(std::string(label) + " (ratio)", cells);
    }
  }
  if (options.wants("setup")) {
    const std::array<std::pair<const char*, Pick>, 5> latency{{
        {"set-up p50 (us)", [](const Figures& f) { return f.setup_p50; }},
        {"set-up p99 (us)", [](const Figures& f) { return f.setup_p99; }},
        {"  of which reply p50 (us)", [](const Figures& f) { return f.reply_p50; }},
        {"set-up on one CPU p50 (us)", [](const Figures& f) { return f.core_p50; }},
        {"set-up on one CPU p99 (us)", [](const Figures& f) { return f.core_p99; }},
    }};
    for (const auto& [label, pick] : latency) {
      std::array<std::string, 4> cells;
      for (std::size_t i = 0; i < setup_modes.size(); ++i) {
        cells[i] = format("%.0f", table.of(setup_modes[i], pick));
      }
      print_row(label, cells);
    }
    const std::array<std::pair<const char*, Pick>, 4> ratios{{
        {"set-up p50 / direct", [](const Figures& f) { return f.setup_p50; }},
        {"set-up p99 / direct", [](const Figures& f) { return f.setup_p99; }},
        {"set-up on one CPU p50 / direct", [](const Figures& f) { return f.core_p50; }},
        {"set-up on one CPU p99 / direct", [](const Figures& f) { return f.core_p99; }},
    }};
    for (const auto& [label, pick] : ratios) {
      std::array<std::string, 4> cells{"-", "", "", ""};
      for (std::size_t i = 1; i < setup_modes.size(); ++i) {
        cells[i] = format("%.2f", table.ratio(setup_modes[i], pick));
      }
      print_row(label, cells);
    }
  }
  if (options.wants("trickle")) {
    const std::array<std::string, 3> cells{
        "-", format("%.3f", table.of(Mode::http_connect, [](const Figures& f) { return f.trickle_cpu; })), "-"};
    print_row("byte-at-a-time head CPU s", cells);
    std::printf("(byte-at-a-time: the proxy's CPU time for one CONNECT head of %zu bytes of short lines, sent one byte "
                "per write)\n",
                options.trickle_bytes);
  }
  if (options.wants("idle")) {
    for (std::size_t k = 0; k < options.idle_counts.size(); ++k) {
      std::array<std::string, 3> cells{"-", "", ""};
      for (std::size_t i = 1; i < all_modes.size(); ++i) {
        cells[i] = format("%.1f KiB", table.of(all_modes[i], [k](const Figures& f) { return f.idle_kib.at(k); }));
      }
      print_row("resident per idle tunnel @" + std::to_string(options.idle_counts[k]), cells);
    }
  }
  if (options.wants("hold")) {
    std::array<std::string, 3> held{"-", "", ""};
    for (std::size_t i = 1; i < all_modes.size(); ++i) {
      held[i] = format("%.0f, none lost", table.of(all_modes[i], [](const Figures& f) { return f.held; }));
    }
    print_row("tunnels held at once", held);
  }
  if (options.wants("bulk")) {
    std::array<std::string, 3> cpu{"-", "", ""};
    for (std::size_t i = 1; i < all_modes.size(); ++i) {
      cpu[i] = format("%.3f", table.of(all_modes[i], [](const Figures& f) { return f.cpu_per_gib; }));
    }
    print_row("proxy CPU s per GiB", cpu);
  }
  std::printf("(ratio: the median over the runs of the proxy's figure over direct's in the same run)\n");
}

// The weaker proxy mode's value of a figure: the lowest, or with `highest` the highest.
template <class Value>
double weakest(Value value, bool highest) {
  double result = highest ? -1e300 : 1e300;
  for (const Mode mode : proxy_modes) {
    result = highest ? std::max(result, value(mode)) : std::min(result, value(mode));
  }
  return result;
}

void print_goals(const Table& table, const Options& options) {
  auto line = [](const char* goal, const std::string& value, bool met) {
    std::printf("  %-42s %-24s %s\n", goal, value.c_str(), met ? "met" : "MISSED");
  };
  std::printf("\ngoals (the weaker proxy mode; for throughput the weaker direction):\n");
  if (options.wants("bulk")) {
    const double one = weakest(
        [&](Mode m) {
          return std::min(table.ratio(m, [](const Figures& f) { return f.down1; }),
                          table.ratio(m, [](const Figures& f) { return f.up1; }));
        },
        false);
    const double eight = weakest(
        [&](Mode m) {
          return std::min(table.ratio(m, [](const Figures& f) { return f.down8; }),
                          table.ratio(m, [](const Figures& f) { return f.up8; }));
        },
        false);
    line("one tunnel >= 0.50 of direct", format("%.2f", one), one >= 0.5);
    line("8 tunnels >= 0.45 of direct", format("%.2f", eight), eight >= 0.45);
  }
  if (options.wants("setup")) {
    const double p50 = weakest([&](Mode m) { return table.of(m, [](const Figures& f) { return f.setup_p50; }); }, true);
    const double p99 = weakest([&](Mode m) { return table.of(m, [](const Figures& f) { return f.setup_p99; }); }, true);
    line("set-up p50 <= 100 us", format("%.0f us", p50), p50 <= 100);
    line("set-up p99 <= 300 us", format("%.0f us", p99), p99 <= 300);
    // SOCKS5 needs one round trip more than CONNECT: one direct set-up more.
    struct RatioGoal {
      const char* goal;
      Mode mode;
      double (*pick)(const Figures&);
      double most;
    };
    const std::array<RatioGoal, 4> ratio_goals{{
        {"CONNECT set-up p50 <= 2.5 x direct", Mode::http_connect, [](const Figures& f) { return f.setup_p50; }, 2.5},
        {"CONNECT set-up p99 <= 3 x direct", Mode::http_connect, [](const Figures& f) { return f.setup_p99; }, 3},
        {"SOCKS5 set-up p50 <= 3.5 x direct", Mode::socks5, [](const Figures& f) { return f.setup_p50; }, 3.5},
        {"SOCKS5 set-up p99 <= 4 x direct", Mode::socks5, [](const Figures& f) { return f.setup_p99; }, 4},
    }};
    for (const auto& goal : ratio_goals) {
      const double ratio = table.ratio(goal.mode, goal.pick);
      const double peer = table.ratio(Mode::relay, goal.pick);
      line(goal.goal, format("%.2f", ratio) + format(" (peer relay %.2f)", peer), ratio <= goal.most);
    }
  }

  if (options.wants("idle")) {
    const double idle = weakest(
        [&](Mode m) {
          double most = 0;
          for (std::size_t k = 0; k < options.idle_counts.size(); ++k) {
            most = std::max(most, table.of(m, [k](const Figures& f) { return f.idle_kib.at(k); }));
          }
          return most;
        },
        true);
    line("resident per idle tunnel <= 12 KiB", format("%.1f KiB", idle), idle <= 12);
  }
  if (options.wants("bulk")) {
    const double cpu = weakest([&](Mode m) { return table.of(m, [](const Figures& f) { return f.cpu_per_gib; }); }, true);
    line("proxy CPU per GiB <= 0.7 s", format("%.3f s", cpu), cpu <= 0.7);
  }
}

// ---- options

int usage() {
  std::cerr << "usage: lq-bench [--smoke] [--runs N] [--bytes SIZE] [--setups N] [--idle N,N...] [--hold N]\n"
               "                [--only PARTS] [--threads N] [--proxy-threads N] [--proxy PATH] [--relay PATH]\n"
               "  --smoke          a run of seconds (small sizes, one run); fails only on a functional error\n"
               "  --bytes SIZE     bytes each bulk tunnel moves (suffix K, M or G; default 1G)\n"
               "  --hold N         tunnels held at once (default: as many as the descriptor limits allow)\n"
               "  --only PARTS     some of bulk,setup,trickle,idle,hold (default: all)\n"
               "  --proxy PATH     the proxy program (default: lq-bench-proxy beside this program)\n"
               "  --relay PATH     the peer relay (default: lq-bench-relay beside this program)\n";
  return 2;
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string suffix = text.substr(used);
  if (suffix.empty()) {
    return value;
  }
  if (suffix == "K") {
    return value << 10;
  }
  if (suffix == "M") {
    return value << 20;
  }
  if (suffix == "G") {
    return value << 30;
  }
  return std::nullopt;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  // --smoke first sets its sizes, so that the other options can still change them.
  if (std::find(args.begin(), args.end(), "--smoke") != args.end()) {
    options.smoke = true;
    options.runs = 1;
    options.bulk_bytes = std::uint64_t{16} << 20;
    options.setups = 200;
    options.trickle_bytes = 2000;
    options.idle_counts = {200};
    options.hold = 500;
    options.phase_limit = 30s;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--smoke") {
      continue;
    }
    if (i + 1 >= args.size()) {
      return std::nullopt;
    }
    const std::string& value = args[++i];
    const auto number = parse_size(value);
    if (option == "--proxy") {
      options.proxy_program = value;
    } else if (option == "--relay") {
      options.relay_program = value;
    } else if (option == "--only") {
      options.parts.clear();
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        options.parts.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (option == "--idle") {
      options.idle_counts.clear();
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const auto count = parse_size(value.substr(start, comma - start));
        if (!count || *count == 0) {
          return std::nullopt;
        }
        options.idle_counts.push_back(*count);
        start = comma + 1;
      }
      std::sort(options.idle_counts.begin(), options.idle_counts.end());
    } else if (!number) {
      return std::nullopt;
    } else if (option == "--runs" && *number > 0) {
      options.runs = static_cast<unsigned>(*number);
    } else if (option == "--bytes" && *number > 0) {
      options.bulk_bytes = *number;
    } else if (option == "--setups" && *number > 0) {
      options.setups = *number;
    } else if (option == "--hold") {
      options.hold = *number;
    } else if (option == "--threads") {
      options.threads = static_cast<unsigned>(*number);
    } else if (option == "--proxy-threads") {
      options.proxy_threads = static_cast<unsigned>(*number);
    } else {
      return std::nullopt;
    }
  }
  std::error_code ec;
  const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (options.proxy_program.empty()) {
    options.proxy_program = (beside / "lq-bench-proxy").string();
  }
  if (options.relay_program.empty()) {
    options.relay_program = (beside / "lq-bench-relay").string();
  }
  return options;
}

// The system's load averages over 1, 5 and 15 minutes: other work on the machine skews the figures.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) {
    return "unknown";
  }
  double one = 0;
  double five = 0;
  double fifteen = 0;
  const int read = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
  std::fclose(file);
  if (read != 3) {
    return "unknown";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

int run(const Options& options) {
  const std::size_t limit = raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned proxy_threads = options.proxy_threads != 0 ? options.proxy_threads : std::max(2U, cores);
  std::printf("lq-bench%s: %u run(s), medians; %u cores, load %s; proxy runtime threads %u; each bulk tunnel "
              "moves %.0f MiB; %zu set-ups; descriptor limit %zu\n",
              options.smoke ? " --smoke (figures not meaningful)" : "", options.runs, cores, load_average().c_str(),
              proxy_threads, static_cast<double>(options.bulk_bytes) / (1 << 20), options.setups, limit);
  std::fflush(stdout);
  const auto started = Clock::now();
  Table table;
  {
    Watchdog watchdog;
    Contexts contexts(options.threads);
    try {
      for (unsigned i = 0; i < options.runs; ++i) {
        table.runs.push_back(one_run(options, contexts, watchdog, i));
      }
    } catch (const Failure& failure) {
      std::cerr << "lq-bench: FAILED: " << failure.what() << std::endl;
      return 1;
    } catch (const std::exception& e) {
      std::cerr << "lq-bench: FAILED: " << e.what() << std::endl;
      return 1;
    }
  }
  print_table(table, options);
  print_goals(table, options);
  const std::chrono::duration<double> took = Clock::now() - started;
  std::printf("\nno functional error; %.1f s; load %s\n", took.count(), load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace lanternquill::bench

int main(int argc, char** argv) {
  const auto options = lanternquill::bench::parse(argc, argv);
  if (!options) {
    return lanternquill::bench::usage();
  }
  return lanternquill::bench::run(*options);
}
