// lq-bench: measures the phone's proxy beside HAProxy, run as a plain TCP relay, and beside the
// same traffic sent directly, all over the loopback interface, in the same run. The proxy
// (lq-bench-proxy) runs as a process of its own on a development link on `lo`, and so does
// HAProxy on a configuration of ours; this process holds the destinations (a bulk server, echo
// servers, an HTTP server) and the clients. See usage() for the options; --smoke is a run of
// seconds that fails only on a functional error.
#include "client.hpp"
#include "contexts.hpp"
#include "proxy_process.hpp"
#include "servers.hpp"
#include "watchdog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
  std::uint64_t bulk_bytes = std::uint64_t{1} << 30;  // per tunnel and transfer, and of the plain-HTTP download
  std::size_t setups = 2000;
  std::size_t trickle_bytes = 65000;  // of the head the byte-at-a-time client sends
  std::vector<std::size_t> idle_counts{1000, 5000};
  std::size_t waiting = 2000;  // connections that sent one byte of a head
  std::size_t hold = 0;        // 0: as many tunnels as the descriptor limits allow
  unsigned threads = 0;        // of this process's I/O contexts; 0: one per hardware thread
  unsigned proxy_threads = 0;  // of the proxy's runtime and HAProxy's; 0: the proxy's default
  std::string proxy_program;
  std::string relay_program;
  std::string haproxy_program;  // empty: not found, its figures are left out
  std::chrono::seconds phase_limit{180};
  std::vector<std::string> parts{"bulk", "setup", "trickle", "idle", "waiting", "hold", "http"};

  [[nodiscard]] bool wants(std::string_view part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
  [[nodiscard]] bool with_haproxy() const { return !haproxy_program.empty(); }

  /// The routes measured for throughput and memory: direct, HAProxy (when there), the proxy's two.
  [[nodiscard]] std::vector<Mode> modes() const {
    std::vector<Mode> modes{Mode::direct, Mode::http_connect, Mode::socks5};
    if (with_haproxy()) {
      modes.insert(modes.begin() + 1, Mode::haproxy);
    }
    return modes;
  }
  /// Those measured for set-up: also through the relay of our own.
  [[nodiscard]] std::vector<Mode> setup_modes() const {
    auto modes = this->modes();
    modes.push_back(Mode::relay);
    return modes;
  }
};

constexpr std::array<Mode, 2> proxy_modes{Mode::http_connect, Mode::socks5};

// The tunnels opened and held to count the wake-ups of set-ups alone.
std::size_t held_setups(const Options& options) { return std::min<std::size_t>(options.setups, 1000); }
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

// `count` distinct ports on 127.0.0.1 that were free a moment ago.
std::vector<std::uint16_t> free_ports(std::size_t count) {
  asio::io_context io;
  std::vector<tcp::acceptor> probes;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    probes.emplace_back(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ports.push_back(probes.back().local_endpoint().port());
  }
  return ports;
}

std::uint16_t free_port() { return free_ports(1).front(); }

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

// `count` tunnels to the target opened one after another and held: `opened` is called once the
// last is open, before any is closed. What the set-ups alone cost, without an echo or a close.
asio::awaitable<Result<void>> open_and_hold(asio::any_io_executor executor, SetupTarget target, std::size_t count,
                                            std::function<void()> opened) {
  std::vector<tcp::socket> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto opening = open_tunnel(executor, target.route, target.port);
    auto socket = co_await std::move(opening);
    if (!socket) {
      co_return socket.error();
    }
    held.push_back(std::move(*socket));
  }
  opened();
  co_return Result<void>{};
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

// ---- connections waiting for their head

// KiB of resident memory per connection that sent the first byte of a head and nothing more
// (with no byte at all the kernel may keep a connection from the proxy for a while), from
// `count` of them. Each must still be open when they are counted.
double waiting_memory(const ProxyProcess& proxy, std::size_t count) {
  const std::size_t budget = tunnel_budget(proxy);
  if (count > budget) {
    throw Failure("the descriptor limits allow only " + std::to_string(budget) + " connections, not " +
                  std::to_string(count) + " waiting ones");
  }
  settle();
  const double before = static_cast<double>(proxy.resident_bytes());
  const std::size_t descriptors = proxy.open_descriptors();
  std::vector<os::Fd> waiting;
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = value_or_fail(connect_loopback(proxy.port()), "connecting waiting connection " + std::to_string(i));
    value_or_fail(os::write_all(socket.get(), "C"), "the first byte of a waiting connection");
    waiting.push_back(std::move(socket));
  }
  // Counted once the proxy holds every one of them.
  const auto deadline = Clock::now() + 20s;
  while (proxy.open_descriptors() < descriptors + count) {
    if (Clock::now() > deadline) {
      throw Failure("the proxy took " + std::to_string(proxy.open_descriptors() - descriptors) + " of " +
                    std::to_string(count) + " connections waiting for their head within 20 s");
    }
    std::this_thread::sleep_for(10ms);
  }
  settle();
  const double now = static_cast<double>(proxy.resident_bytes());
  std::size_t ended = 0;
  for (const auto& socket : waiting) {
    char byte = 0;
    if (::recv(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ++ended;  // answered or closed before its head was complete
    }
  }
  expect_none_lost(ended, count, "connections waiting for their head", "the proxy answered or closed them");
  for (auto& socket : waiting) {
    const linger reset{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  waiting.clear();
  wait_released(proxy, descriptors);
  return (now - before) / static_cast<double>(count) / 1024.0;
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
  double cpu_per_gib = 0;                          // the process's CPU seconds per GiB of those
  double setup_p50 = 0, setup_p99 = 0, reply_p50 = 0;  // microseconds
  double echo_p50 = 0;                                  // of which the echo after the tunnel reply
  double core_p50 = 0, core_p99 = 0;                    // the same with every thread on one CPU
  double voluntary = 0, involuntary = 0;                // the process's context switches per set-up
  double held_voluntary = 0;  // the same per set-up alone: tunnels opened and held, closed uncounted
  // The set-ups again with the proxy at one runtime thread and HAProxy at nbthread 1.
  double single_p50 = 0, single_p99 = 0, single_reply_p50 = 0, single_voluntary = 0;
  double threads = 0;                                   // in the process after its set-ups
  std::vector<double> idle_kib;
  // The proxy's alone (in the figures of its CONNECT mode where either mode would do):
  double held = 0;
  double trickle_cpu = 0;  // proxy CPU seconds for one head sent a byte at a time
  double waiting_kib = 0;  // per connection waiting for its head
  // A download of the bulk size from the HTTP server through an absolute-URI request, and the
  // same GET through a CONNECT tunnel: bytes per second and the proxy's CPU seconds per GiB.
  double plain_rate = 0, plain_cpu_per_gib = 0;
  double tunnel_rate = 0, tunnel_cpu_per_gib = 0;
};

using RunFigures = std::map<Mode, Figures>;

constexpr double gib = static_cast<double>(std::uint64_t{1} << 30);

// Downloads `size` bytes from the HTTP server on `port` through the proxy on `proxy_port`: an
// absolute-URI request to the proxy, or the same request through a CONNECT tunnel.
asio::awaitable<Result<void>> fetch(asio::any_io_executor executor, std::uint16_t proxy_port, std::uint16_t port,
                                    std::uint64_t size, bool absolute) {
  const std::string path = "/bytes/" + std::to_string(size);
  auto opening = absolute ? open_tunnel(executor, Route{Mode::direct, 0}, proxy_port)
                          : open_tunnel(executor, Route{Mode::http_connect, proxy_port}, port);
  auto socket = co_await std::move(opening);
  if (!socket) {
    co_return socket.error();
  }
  std::string target = absolute ? "http://127.0.0.1:" + std::to_string(port) + path : path;
  auto downloading = http_download(std::move(*socket), std::move(target), port, size);
  co_return co_await std::move(downloading);
}

RunFigures one_run(const Options& options, Contexts& contexts, Watchdog& watchdog, unsigned index) {
  const std::string run_name = "run " + std::to_string(index + 1) + ": ";
  const auto modes = options.modes();
  const auto setup_modes = options.setup_modes();
  Server bulk_server(contexts, Server::Kind::bulk);
  // One echo server per mode, so that no mode meets another's connections in TIME_WAIT, and fresh
  // ones for each set-up phase, so that no set-up meets the connections of an earlier phase. The
  // set-up phases' run on the thread next to the client's.
  std::map<Mode, std::unique_ptr<Server>> echo;
  enum SetupPhase : std::size_t { timed, on_one_cpu, held, one_thread, setup_phases };
  std::array<std::map<Mode, std::unique_ptr<Server>>, setup_phases> setup_echo;
  for (const Mode mode : setup_modes) {
    if (mode != Mode::relay) {
      echo[mode] = std::make_unique<Server>(contexts, Server::Kind::echo);
    }
    for (auto& phase : setup_echo) {
      phase[mode] = std::make_unique<Server>(contexts, Server::Kind::echo, 1);
    }
  }

  // The process each mode but direct goes through.
  std::map<Mode, ProxyProcess> processes;
  for (const Mode mode : proxy_modes) {
    watchdog.phase(run_name + "starting the proxy", 30s);
    auto& proxy = processes.emplace(mode, value_or_fail(ProxyProcess::start(options.proxy_program, free_port(),
                                                                         options.proxy_threads),
                                                     "starting the proxy"))
                      .first->second;
    watchdog.guard(proxy.pid());
  }
  // HAProxy relays each destination that it is measured against from a port of its own.
  std::map<std::uint16_t, std::uint16_t> haproxy_port;
  if (options.with_haproxy()) {
    watchdog.phase(run_name + "starting HAProxy", 30s);
    const std::array<std::uint16_t, 4> destinations{bulk_server.port(), setup_echo[timed][Mode::haproxy]->port(),
                                                    setup_echo[on_one_cpu][Mode::haproxy]->port(),
                                                    setup_echo[held][Mode::haproxy]->port()};
    const auto ports = free_ports(destinations.size());
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      haproxy_port[destinations[i]] = ports[i];
      pairs.emplace_back(ports[i], destinations[i]);
    }
    auto& haproxy = processes.emplace(Mode::haproxy, value_or_fail(ProxyProcess::start_haproxy(
                                                                    options.haproxy_program, options.proxy_threads, pairs),
                                                                "starting HAProxy"))
                        .first->second;
    watchdog.guard(haproxy.pid());
  }
  auto route = [&](Mode mode, std::uint16_t destination) {
    switch (mode) {
      case Mode::direct:
        return Route{mode, 0};
      case Mode::haproxy:
        return Route{mode, haproxy_port.at(destination)};
      default:
        return Route{mode, processes.at(mode).port()};
    }
  };
  auto check_processes = [&] {
    for (auto& [mode, process] : processes) {
      value_or_fail(process.check_alive(), std::string(mode_name(mode)));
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
      for (const Mode mode : modes) {
        watchdog.phase(run_name + std::string(mode_name(mode)) + (down ? " download" : " upload") + " over " +
                           std::to_string(tunnels) + " tunnel(s)",
                       options.phase_limit);
        const double cpu_before = mode == Mode::direct ? 0 : processes.at(mode).cpu_seconds();
        const double rate =
            bulk(contexts, route(mode, bulk_server.port()), bulk_server.port(), tunnels, down, options.bulk_bytes);
        if (mode != Mode::direct) {
          cpu[mode] += processes.at(mode).cpu_seconds() - cpu_before;
          relayed[mode] += static_cast<double>(options.bulk_bytes) * static_cast<double>(tunnels);
        }
        auto& f = figures[mode];
        (tunnels == 1 ? (down ? f.down1 : f.up1) : (down ? f.down8 : f.up8)) = rate;
        check_processes();
      }
    }
  }
  for (const auto& [mode, bytes] : relayed) {
    figures[mode].cpu_per_gib = cpu[mode] / (bytes / gib);
  }

  // The set-ups run on one thread and their echo servers on another, as a client and a server
  // would; then again with both and the relays on one CPU: what remains is the work of the
  // set-up itself, without the cost of waking a thread on another CPU.
  for (const bool one_cpu : {false, true}) {
    if (!options.wants("setup")) {
      break;
    }
    watchdog.phase(run_name + "set-ups" + (one_cpu ? " on one CPU" : ""), options.phase_limit);
    auto& servers = setup_echo[one_cpu ? on_one_cpu : timed];
    // The relay of our own, to its own echo server, run as the proxies are.
    auto relay = value_or_fail(ProxyProcess::start(options.relay_program, free_port(), options.proxy_threads,
                                                   {"--to", std::to_string(servers[Mode::relay]->port())}),
                               "starting lq-bench-relay");
    watchdog.guard(relay.pid());
    std::optional<Pinning> pinning;
    if (one_cpu) {
      std::vector<const ProxyProcess*> pinned{&relay};
      for (const auto& [mode, process] : processes) {
        pinned.push_back(&process);
      }
      pinning.emplace(contexts, std::move(pinned));
    }
    const auto executor = contexts.executor(0);
    for (const Mode mode : setup_modes) {
      const std::uint16_t port = servers[mode]->port();
      const ProxyProcess* through = mode == Mode::relay ? &relay : mode == Mode::direct ? nullptr : &processes.at(mode);
      const SetupTarget target{mode == Mode::relay ? Route{mode, relay.port()} : route(mode, port), port};
      const ContextSwitches before = through != nullptr ? through->context_switches() : ContextSwitches{};
      auto times = value_or_fail(wait_for(executor, setups(executor, target, options.setups)),
                                 std::string(mode_name(mode)) + " set-up");
      auto& f = figures[mode];
      if (one_cpu) {
        f.core_p50 = percentile(times.total, 0.50);
        f.core_p99 = percentile(times.total, 0.99);
        continue;
      }
      f.setup_p50 = percentile(times.total, 0.50);
      f.setup_p99 = percentile(times.total, 0.99);
      f.reply_p50 = percentile(times.reply, 0.50);
      std::vector<double> echoes;
      for (std::size_t i = 0; i < times.total.size(); ++i) {
        echoes.push_back(times.total[i] - times.reply[i]);
      }
      f.echo_p50 = percentile(echoes, 0.50);
      if (through != nullptr) {
        const ContextSwitches after = through->context_switches();
        const auto count = static_cast<double>(options.setups);
        f.voluntary = static_cast<double>(after.voluntary - before.voluntary) / count;
        f.involuntary = static_cast<double>(after.involuntary - before.involuntary) / count;
        f.threads = static_cast<double>(through->threads());
      }
    }
    pinning.reset();
    watchdog.release(relay.pid());
    value_or_fail(relay.stop(), "lq-bench-relay");
    check_processes();
    if (one_cpu) {
      continue;
    }
    // The set-ups alone: the wake-ups of opening a tunnel, without its echo and its close.
    watchdog.phase(run_name + "set-ups opened and held", options.phase_limit);
    for (const Mode mode : setup_modes) {
      if (mode == Mode::direct || mode == Mode::relay) {
        continue;
      }
      const std::uint16_t port = setup_echo[held][mode]->port();
      const ProxyProcess& through = processes.at(mode);
      const ContextSwitches before = through.context_switches();
      ContextSwitches after;
      auto holding = open_and_hold(executor, SetupTarget{route(mode, port), port}, held_setups(options),
                                   [&] { after = through.context_switches(); });
      value_or_fail(wait_for(executor, std::move(holding)), std::string(mode_name(mode)) + " set-ups held");
      figures[mode].held_voluntary =
          static_cast<double>(after.voluntary - before.voluntary) / static_cast<double>(held_setups(options));
    }
    check_processes();
  }

  // The set-ups with the proxy at one runtime thread, beside HAProxy at nbthread 1: on a machine
  // where waking idle threads is dear, HAProxy's threads all wake for each connection of the
  // port they share, and its single thread is the stronger peer.
  if (options.wants("setup")) {
    watchdog.phase(run_name + "set-ups at one thread", options.phase_limit);
    auto& servers = setup_echo[one_thread];
    auto single =
        value_or_fail(ProxyProcess::start(options.proxy_program, free_port(), 1), "starting the proxy at 1 thread");
    watchdog.guard(single.pid());
    std::optional<ProxyProcess> haproxy_single;
    std::uint16_t haproxy_single_port = 0;
    if (options.with_haproxy()) {
      haproxy_single_port = free_port();
      const std::vector<std::pair<std::uint16_t, std::uint16_t>> relays{
          {haproxy_single_port, servers[Mode::haproxy]->port()}};
      haproxy_single.emplace(value_or_fail(ProxyProcess::start_haproxy(options.haproxy_program, 1, relays),
                                           "starting HAProxy at nbthread 1"));
      watchdog.guard(haproxy_single->pid());
    }
    const auto executor = contexts.executor(0);
    for (const Mode mode : modes) {
      if (mode == Mode::direct) {
        continue;
      }
      const std::uint16_t port = servers[mode]->port();
      ProxyProcess& through = mode == Mode::haproxy ? *haproxy_single : single;
      const Route to{mode, mode == Mode::haproxy ? haproxy_single_port : single.port()};
      const ContextSwitches before = through.context_switches();
      auto times = value_or_fail(wait_for(executor, setups(executor, SetupTarget{to, port}, options.setups)),
                                 std::string(mode_name(mode)) + " set-up at 1 thread");
      const ContextSwitches after = through.context_switches();
      auto& f = figures[mode];
      f.single_p50 = percentile(times.total, 0.50);
      f.single_p99 = percentile(times.total, 0.99);
      f.single_reply_p50 = percentile(times.reply, 0.50);
      f.single_voluntary =
          static_cast<double>(after.voluntary - before.voluntary) / static_cast<double>(options.setups);
    }
    if (haproxy_single) {
      watchdog.release(haproxy_single->pid());
      value_or_fail(haproxy_single->stop(), "HAProxy at nbthread 1");
    }
    watchdog.release(single.pid());
    value_or_fail(single.stop(), "the proxy at 1 thread");
    check_processes();
  }

  auto& proxy = processes.at(Mode::http_connect);
  auto& ours = figures[Mode::http_connect];
  if (options.wants("trickle")) {
    watchdog.phase(run_name + "a head sent one byte at a time", options.phase_limit);
    const auto executor = contexts.executor(0);
    const double before = proxy.cpu_seconds();
    value_or_fail(wait_for(executor, trickle(executor, proxy.port(), echo[Mode::http_connect]->port(), options.trickle_bytes)),
                  "a head sent one byte at a time");
    ours.trickle_cpu = proxy.cpu_seconds() - before;
    check_processes();
  }

  // Memory is measured on a process of its own for each phase: one that freed the memory of
  // earlier phases would take it again for the new connections, and they would seem to cost nothing.
  auto measure_fresh = [&](Mode mode, const std::string& what, auto measure) {
    watchdog.phase(run_name + std::string(mode_name(mode)) + " " + what, options.phase_limit);
    const std::uint16_t port = echo[mode]->port();
    auto fresh = value_or_fail(mode == Mode::haproxy
                                   ? ProxyProcess::start_haproxy(options.haproxy_program, options.proxy_threads,
                                                                 {{free_port(), port}})
                                   : ProxyProcess::start(options.proxy_program, free_port(), options.proxy_threads),
                               "starting " + std::string(mode_name(mode)) + " for " + what);
    watchdog.guard(fresh.pid());
    measure(Route{mode, fresh.port()}, port, fresh);
    watchdog.release(fresh.pid());
    value_or_fail(fresh.stop(), std::string(mode_name(mode)) + " after " + what);
  };
  for (const Mode mode : modes) {
    if (mode == Mode::direct) {
      continue;
    }
    auto& f = figures[mode];
    f.idle_kib.assign(options.idle_counts.size(), 0);
    if (options.wants("idle")) {
      measure_fresh(mode, "idle tunnels", [&](Route to, std::uint16_t port, const ProxyProcess& process) {
        f.idle_kib = idle_memory(contexts, to, port, process, options.idle_counts);
      });
    }
    if (mode == Mode::haproxy || !options.wants("hold")) {
      continue;
    }
    watchdog.phase(run_name + std::string(mode_name(mode)) + " holding tunnels", options.phase_limit);
    const std::uint16_t port = echo[mode]->port();
    f.held = static_cast<double>(hold_most(contexts, route(mode, port), port, processes.at(mode), options.hold));
    check_processes();
  }
  if (options.wants("waiting")) {
    measure_fresh(Mode::http_connect, "connections waiting for their head",
                  [&](Route, std::uint16_t, const ProxyProcess& process) {
                    ours.waiting_kib = waiting_memory(process, options.waiting);
                  });
  }

  if (options.wants("http")) {
    Server http_server(contexts, Server::Kind::http);
    for (const bool absolute : {true, false}) {
      watchdog.phase(run_name + (absolute ? "an absolute-URI download" : "a download through CONNECT"),
                     options.phase_limit);
      const auto executor = contexts.next();
      const double before = proxy.cpu_seconds();
      const auto start = Clock::now();
      value_or_fail(wait_for(executor, fetch(executor, proxy.port(), http_server.port(), options.bulk_bytes, absolute)),
                    absolute ? "an absolute-URI download" : "a download through CONNECT");
      const std::chrono::duration<double> took = Clock::now() - start;
      const double rate = static_cast<double>(options.bulk_bytes) / took.count();
      const double cpu_per_gib = (proxy.cpu_seconds() - before) / (static_cast<double>(options.bulk_bytes) / gib);
      (absolute ? ours.plain_rate : ours.tunnel_rate) = rate;
      (absolute ? ours.plain_cpu_per_gib : ours.tunnel_cpu_per_gib) = cpu_per_gib;
      check_processes();
    }
  }

  for (auto& [mode, process] : processes) {
    watchdog.phase(run_name + "stopping " + std::string(mode_name(mode)), 30s);
    watchdog.release(process.pid());
    value_or_fail(process.stop(), std::string(mode_name(mode)));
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
  char text[128];
  std::va_list values;
  va_start(values, pattern);
  std::vsnprintf(text, sizeof text, pattern, values);
  va_end(values);
  return text;
}

// A figure of a mode in one run.
using Pick = std::function<double(const RunFigures&, Mode)>;

Pick field(double Figures::*member) {
  return [member](const RunFigures& run, Mode mode) { return run.at(mode).*member; };
}

struct Table {
  std::vector<RunFigures> runs;

  // The median over the runs of a figure of one mode.
  [[nodiscard]] double of(Mode mode, const Pick& pick) const {
    std::vector<double> values;
    for (const auto& run : runs) {
      values.push_back(pick(run, mode));
    }
    return median(values);
  }

  // The median over the runs of the figure's ratio to `base`'s `base_pick` in the same run.
  [[nodiscard]] double ratio(Mode mode, const Pick& pick, Mode base, const Pick& base_pick) const {
    std::vector<double> values;
    for (const auto& run : runs) {
      values.push_back(pick(run, mode) / base_pick(run, base));
    }
    return median(values);
  }
  [[nodiscard]] double ratio(Mode mode, const Pick& pick, Mode base) const { return ratio(mode, pick, base, pick); }
};

// A column of the table: a mode's figure, then its ratio to each base's in the same run.
struct Column {
  Mode mode;
  std::vector<Mode> bases;
};

std::vector<Column> columns_of(const Options& options) {
  std::vector<Column> columns;
  const std::vector<Mode> peers = options.with_haproxy() ? std::vector<Mode>{Mode::haproxy, Mode::direct}
                                                         : std::vector<Mode>{Mode::direct};
  // The relay of our own is measured for set-ups alone.
  for (const Mode mode : options.wants("setup") ? options.setup_modes() : options.modes()) {
    if (mode == Mode::direct) {
      columns.push_back({mode, {}});
    } else if (mode == Mode::haproxy) {
      columns.push_back({mode, {Mode::direct}});
    } else {
      columns.push_back({mode, peers});
    }
  }
  return columns;
}

struct Row {
  std::string label;
  int decimals;             // of the figure
  std::vector<Mode> modes;  // the columns that have it
  Pick pick;
  bool ratios = true;
  // The figure a ratio divides by, of the bases in `base_modes`; the same figure of `modes` unless set.
  std::vector<Mode> base_modes = {};
  Pick base_pick = {};
};

constexpr int label_width = 40;
constexpr int value_width = 10;
constexpr int ratio_width = 9;

int width_of(const Column& column) { return value_width + ratio_width * static_cast<int>(column.bases.size()) + 2; }

void print_header(const std::vector<Column>& columns) {
  std::printf("%-*s", label_width, "");
  for (const auto& column : columns) {
    std::printf("%-*s", width_of(column), std::string(mode_name(column.mode)).c_str());
  }
  std::printf("\n%-*s", label_width, "");
  for (const auto& column : columns) {
    std::printf("%-*s", value_width, "value");
    for (const Mode base : column.bases) {
      std::printf("%-*s", ratio_width, ("/" + std::string(mode_name(base))).c_str());
    }
    std::printf("  ");
  }
  std::printf("\n");
}

void print_row(const Table& table, const std::vector<Column>& columns, const Row& row) {
  auto has = [](const std::vector<Mode>& modes, Mode mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
  };
  const auto& base_modes = row.base_modes.empty() ? row.modes : row.base_modes;
  const Pick& base_pick = row.base_pick ? row.base_pick : row.pick;
  std::printf("%-*s", label_width, row.label.c_str());
  for (const auto& column : columns) {
    const bool measured = has(row.modes, column.mode);
    std::printf("%-*s", value_width, measured ? format("%.*f", row.decimals, table.of(column.mode, row.pick)).c_str() : "-");
    for (const Mode base : column.bases) {
      const bool ratio = measured && row.ratios && has(base_modes, base);
      std::printf("%-*s", ratio_width,
                  ratio ? format("%.2f", table.ratio(column.mode, row.pick, base, base_pick)).c_str() : "");
    }
    std::printf("  ");
  }
  std::printf("\n");
}

void print_table(const Table& table, const Options& options) {
  const auto columns = columns_of(options);
  const auto modes = options.modes();
  const auto setup_modes = options.setup_modes();
  const std::vector<Mode> relayed(modes.begin() + 1, modes.end());
  const std::vector<Mode> setup_relayed(setup_modes.begin() + 1, setup_modes.end());
  const std::vector<Mode> ours{Mode::http_connect, Mode::socks5};
  const std::vector<Mode> connect{Mode::http_connect};
  std::vector<Row> rows;
  if (options.wants("bulk")) {
    rows.push_back({"1 tunnel download GB/s", 2, modes, [](const RunFigures& r, Mode m) { return r.at(m).down1 / 1e9; }});
    rows.push_back({"1 tunnel upload GB/s", 2, modes, [](const RunFigures& r, Mode m) { return r.at(m).up1 / 1e9; }});
    rows.push_back({"8 tunnels download GB/s", 2, modes, [](const RunFigures& r, Mode m) { return r.at(m).down8 / 1e9; }});
    rows.push_back({"8 tunnels upload GB/s", 2, modes, [](const RunFigures& r, Mode m) { return r.at(m).up8 / 1e9; }});
    rows.push_back({"CPU s per GiB (all of those)", 3, relayed, field(&Figures::cpu_per_gib)});
  }
  if (options.wants("setup")) {
    rows.push_back({"set-up p50 us", 0, setup_modes, field(&Figures::setup_p50)});
    rows.push_back({"set-up p99 us", 0, setup_modes, field(&Figures::setup_p99)});
    // SOCKS5 takes one round trip more than the others: its figures less one direct echo's.
    for (const auto& [label, member] : {std::pair{"SOCKS5 p50 less one direct round trip", &Figures::setup_p50},
                                        std::pair{"SOCKS5 p99 less one direct round trip", &Figures::setup_p99}}) {
      rows.push_back({label, 0, {Mode::socks5},
                      [member](const RunFigures& r, Mode m) { return r.at(m).*member - r.at(Mode::direct).echo_p50; },
                      true, setup_modes, field(member)});
    }
    rows.push_back({"  of which the tunnel reply p50 us", 0, setup_modes, field(&Figures::reply_p50)});
    rows.push_back({"  of which the echo after it p50 us", 0, setup_modes, field(&Figures::echo_p50)});
    rows.push_back({"set-up on one CPU p50 us", 0, setup_modes, field(&Figures::core_p50)});
    rows.push_back({"set-up on one CPU p99 us", 0, setup_modes, field(&Figures::core_p99)});
    rows.push_back({"voluntary switches per set-up", 2, setup_relayed, field(&Figures::voluntary)});
    rows.push_back({"involuntary switches per set-up", 2, setup_relayed, field(&Figures::involuntary)});
    rows.push_back({"voluntary switches per set-up alone", 2, relayed, field(&Figures::held_voluntary)});
    rows.push_back({"threads in the process", 0, setup_relayed, field(&Figures::threads), false});
    // At one thread each: ratios to HAProxy's at nbthread 1 only.
    const std::vector<Mode> haproxy_only{Mode::haproxy};
    rows.push_back({"set-up at 1 thread p50 us", 0, relayed, field(&Figures::single_p50), true, haproxy_only});
    rows.push_back({"set-up at 1 thread p99 us", 0, relayed, field(&Figures::single_p99), true, haproxy_only});
    rows.push_back({"SOCKS5 at 1 thread p50 less round trip", 0, {Mode::socks5},
                    [](const RunFigures& r, Mode m) { return r.at(m).single_p50 - r.at(Mode::direct).echo_p50; }, true,
                    haproxy_only, field(&Figures::single_p50)});
    rows.push_back({"SOCKS5 at 1 thread p99 less round trip", 0, {Mode::socks5},
                    [](const RunFigures& r, Mode m) { return r.at(m).single_p99 - r.at(Mode::direct).echo_p50; }, true,
                    haproxy_only, field(&Figures::single_p99)});
    rows.push_back({"  of which the tunnel reply p50 us", 0, relayed, field(&Figures::single_reply_p50), true,
                    haproxy_only});
    rows.push_back({"voluntary switches at 1 thread", 2, relayed, field(&Figures::single_voluntary), true,
                    haproxy_only});
  }
  if (options.wants("idle")) {
    for (std::size_t k = 0; k < options.idle_counts.size(); ++k) {
      rows.push_back({"RSS KiB per idle tunnel @" + std::to_string(options.idle_counts[k]), 1, relayed,
                      [k](const RunFigures& r, Mode m) { return r.at(m).idle_kib.at(k); }});
    }
  }
  if (options.wants("waiting")) {
    rows.push_back({"RSS KiB per conn waiting for head @" + std::to_string(options.waiting), 1, connect,
                    field(&Figures::waiting_kib), false});
  }
  if (options.wants("hold")) {
    rows.push_back({"tunnels held at once, none lost", 0, ours, field(&Figures::held), false});
  }
  if (options.wants("trickle")) {
    rows.push_back({"byte-at-a-time head CPU s", 3, connect, field(&Figures::trickle_cpu), false});
  }
  print_header(columns);
  for (const auto& row : rows) {
    print_row(table, columns, row);
  }
  std::printf("(each ratio: the median over the runs of the figure over the base's in the same run; the round trip "
              "subtracted from SOCKS5 is direct's echo p50; switches: of all the process's threads, over the set-ups "
              "not pinned to one CPU)\n");
  if (options.wants("setup")) {
    std::printf("(set-up alone: %zu tunnels opened one after another and held, the switches counted over the openings "
                "only; at 1 thread: the set-ups again with the proxy at 1 runtime thread and HAProxy at nbthread 1)\n",
                held_setups(options));
  }
  if (options.wants("trickle")) {
    std::printf("(byte-at-a-time: the proxy's CPU time for one CONNECT head of %zu bytes of short lines, sent one byte "
                "per write)\n",
                options.trickle_bytes);
  }
  if (options.wants("waiting")) {
    std::printf("(waiting for its head: a connection that sent the first byte of a CONNECT head and no more)\n");
  }
  if (options.wants("http")) {
    auto ours_of = [&](double Figures::*member) { return table.of(Mode::http_connect, field(member)); };
    std::printf("\nplain HTTP through the proxy: a GET of %.0f MiB answered with Content-Length\n",
                static_cast<double>(options.bulk_bytes) / (1 << 20));
    std::printf("  %-36s %6.2f GB/s  %6.2f s  proxy CPU %.3f s per GiB\n", "absolute-URI request",
                ours_of(&Figures::plain_rate) / 1e9,
                static_cast<double>(options.bulk_bytes) / ours_of(&Figures::plain_rate),
                ours_of(&Figures::plain_cpu_per_gib));
    std::printf("  %-36s %6.2f GB/s  %6.2f s  proxy CPU %.3f s per GiB\n", "the same request through CONNECT",
                ours_of(&Figures::tunnel_rate) / 1e9,
                static_cast<double>(options.bulk_bytes) / ours_of(&Figures::tunnel_rate),
                ours_of(&Figures::tunnel_cpu_per_gib));
    std::printf("  %-36s %6.2f\n", "absolute-URI / CONNECT throughput",
                table.ratio(Mode::http_connect, field(&Figures::plain_rate), Mode::http_connect,
                            field(&Figures::tunnel_rate)));
  }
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
  auto line = [](const std::string& goal, const std::string& value, bool met) {
    std::printf("  %-56s %-28s %s\n", goal.c_str(), value.c_str(), met ? "met" : "MISSED");
  };
  auto skipped = [](const std::string& goal) { std::printf("  %-56s %-28s %s\n", goal.c_str(), "-", "no HAProxy"); };
  std::printf("\ngoals (the weaker proxy mode; for throughput the weaker direction):\n");
  if (options.wants("bulk")) {
    auto weaker = [&](Mode m, double Figures::*down, double Figures::*up) {
      return std::min(table.ratio(m, field(down), Mode::direct), table.ratio(m, field(up), Mode::direct));
    };
    const double one = weakest([&](Mode m) { return weaker(m, &Figures::down1, &Figures::up1); }, false);
    const double eight = weakest([&](Mode m) { return weaker(m, &Figures::down8, &Figures::up8); }, false);
    line("one tunnel >= 0.50 of direct", format("%.2f", one), one >= 0.5);
    line("8 tunnels >= 0.45 of direct", format("%.2f", eight), eight >= 0.45);
  }
  if (options.wants("setup")) {
    const double p50 = weakest([&](Mode m) { return table.of(m, field(&Figures::setup_p50)); }, true);
    const double p99 = weakest([&](Mode m) { return table.of(m, field(&Figures::setup_p99)); }, true);
    line("set-up p50 <= 100 us", format("%.0f us", p50), p50 <= 100);
    line("set-up p99 <= 300 us", format("%.0f us", p99), p99 <= 300);
    struct RatioGoal {
      const char* goal;
      Mode mode;
      double Figures::*figure;
      double most;
    };
    // SOCKS5 needs one round trip more than CONNECT: one direct set-up more.
    const std::array<RatioGoal, 4> direct_goals{{
        {"CONNECT set-up p50 <= 2.5 x direct", Mode::http_connect, &Figures::setup_p50, 2.5},
        {"CONNECT set-up p99 <= 3 x direct", Mode::http_connect, &Figures::setup_p99, 3},
        {"SOCKS5 set-up p50 <= 3.5 x direct", Mode::socks5, &Figures::setup_p50, 3.5},
        {"SOCKS5 set-up p99 <= 4 x direct", Mode::socks5, &Figures::setup_p99, 4},
    }};
    for (const auto& goal : direct_goals) {
      const double ratio = table.ratio(goal.mode, field(goal.figure), Mode::direct);
      std::string value = format("%.2f", ratio);
      if (options.with_haproxy()) {
        value += format(" (HAProxy %.2f)", table.ratio(Mode::haproxy, field(goal.figure), Mode::direct));
      }
      line(goal.goal, value, ratio <= goal.most);
    }
    // Beside HAProxy, SOCKS5 less one direct round trip.
    const std::array<RatioGoal, 4> haproxy_goals{{
        {"CONNECT set-up p50 <= 1.5 x HAProxy's best", Mode::http_connect, &Figures::setup_p50, 1.5},
        {"CONNECT set-up p99 <= 2 x HAProxy's best", Mode::http_connect, &Figures::setup_p99, 2},
        {"SOCKS5 set-up less a round trip p50 <= 1.5 x HAProxy's best", Mode::socks5, &Figures::setup_p50, 1.5},
        {"SOCKS5 set-up less a round trip p99 <= 2 x HAProxy's best", Mode::socks5, &Figures::setup_p99, 2},
    }};
    // HAProxy's better configuration in each run: its own threads or nbthread 1.
    auto best_of_haproxy = [](double Figures::*member, double Figures::*single) -> Pick {
      return [member, single](const RunFigures& r, Mode m) {
        const Figures& f = r.at(m);
        return f.*single > 0 ? std::min(f.*member, f.*single) : f.*member;
      };
    };
    for (const auto& goal : haproxy_goals) {
      if (!options.with_haproxy()) {
        skipped(goal.goal);
        continue;
      }
      const auto member = goal.figure;
      const bool less = goal.mode == Mode::socks5;
      const Pick pick = [member, less](const RunFigures& r, Mode m) {
        return r.at(m).*member - (less ? r.at(Mode::direct).echo_p50 : 0);
      };
      const auto single = member == &Figures::setup_p50 ? &Figures::single_p50 : &Figures::single_p99;
      const double ratio = table.ratio(goal.mode, pick, Mode::haproxy, best_of_haproxy(member, single));
      line(goal.goal, format("%.2f", ratio), ratio <= goal.most);
    }
    const double wakes = table.of(Mode::http_connect, field(&Figures::held_voluntary));
    line("CONNECT set-up alone wakes the proxy <= 2 times", format("%.2f", wakes), wakes <= 2);
  }
  if (options.wants("idle")) {
    const double idle = weakest(
        [&](Mode m) {
          double most = 0;
          for (std::size_t k = 0; k < options.idle_counts.size(); ++k) {
            most = std::max(most, table.of(m, [k](const RunFigures& r, Mode mode) { return r.at(mode).idle_kib.at(k); }));
          }
          return most;
        },
        true);
    line("RSS per idle tunnel <= 12 KiB", format("%.1f KiB", idle), idle <= 12);
    const std::string goal = "RSS per idle tunnel @" + std::to_string(options.idle_counts.back()) + " <= HAProxy's";
    if (options.with_haproxy()) {
      const Pick last = [](const RunFigures& r, Mode m) { return r.at(m).idle_kib.back(); };
      const double ratio = weakest([&](Mode m) { return table.ratio(m, last, Mode::haproxy); }, true);
      line(goal, format("%.2f x HAProxy's %.1f KiB", ratio, table.of(Mode::haproxy, last)), ratio <= 1);
    } else {
      skipped(goal);
    }
  }
  if (options.wants("waiting")) {
    const double waiting = table.of(Mode::http_connect, field(&Figures::waiting_kib));
    line("RSS per connection waiting for its head <= 4 KiB", format("%.1f KiB", waiting), waiting <= 4);
  }
  if (options.wants("bulk")) {
    const double cpu = weakest([&](Mode m) { return table.of(m, field(&Figures::cpu_per_gib)); }, true);
    line("proxy CPU per GiB <= 0.7 s", format("%.3f s", cpu), cpu <= 0.7);
  }
  if (options.wants("http")) {
    const double ratio =
        table.ratio(Mode::http_connect, field(&Figures::plain_rate), Mode::http_connect, field(&Figures::tunnel_rate));
    line("absolute-URI download >= 0.8 x through CONNECT", format("%.2f", ratio), ratio >= 0.8);
  }
}

// ---- options

int usage() {
  std::cerr << "usage: lq-bench [--smoke] [--runs N] [--bytes SIZE] [--setups N] [--idle N,N...] [--waiting N]\n"
               "                [--hold N] [--only PARTS] [--threads N] [--proxy-threads N] [--proxy PATH]\n"
               "                [--relay PATH] [--haproxy PATH]\n"
               "  --smoke          a run of seconds (small sizes, one run); fails only on a functional error\n"
               "  --bytes SIZE     bytes each bulk tunnel and the plain-HTTP download move (suffix K, M or G; default 1G)\n"
               "  --waiting N      connections waiting for their head (default 2000)\n"
               "  --hold N         tunnels held at once (default: as many as the descriptor limits allow)\n"
               "  --only PARTS     some of bulk,setup,trickle,idle,waiting,hold,http (default: all)\n"
               "  --proxy-threads N  of the proxy and of HAProxy (default: one per hardware thread, at least 2)\n"
               "  --proxy PATH     the proxy program (default: lq-bench-proxy beside this program)\n"
               "  --relay PATH     the relay of our own (default: lq-bench-relay beside this program)\n"
               "  --haproxy PATH   HAProxy (default: haproxy on PATH or in /usr/sbin; without it its figures are left out)\n";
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

// HAProxy on the search path, else where Debian puts it; empty when there is none.
std::string find_haproxy() {
  std::vector<std::filesystem::path> places;
  if (const char* path = std::getenv("PATH")) {
    const std::string_view folders = path;
    for (std::size_t start = 0; start <= folders.size();) {
      const std::size_t colon = std::min(folders.find(':', start), folders.size());
      if (colon > start) {
        places.emplace_back(folders.substr(start, colon - start));
      }
      start = colon + 1;
    }
  }
  places.emplace_back("/usr/sbin");
  for (const auto& folder : places) {
    const auto program = folder / "haproxy";
    if (::access(program.c_str(), X_OK) == 0) {
      return program.string();
    }
  }
  return {};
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
    options.waiting = 200;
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
    } else if (option == "--haproxy") {
      options.haproxy_program = value;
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
    } else if (option == "--waiting" && *number > 0) {
      options.waiting = *number;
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
  if (options.haproxy_program.empty()) {
    options.haproxy_program = find_haproxy();
  }
  if (options.proxy_threads == 0) {
    options.proxy_threads = std::max(2U, std::thread::hardware_concurrency());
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
  std::printf("lq-bench%s: %u run(s), medians; %u cores, load %s; proxy runtime threads and HAProxy's nbthread %u; "
              "each bulk tunnel moves %.0f MiB; %zu set-ups; descriptor limit %zu\n",
              options.smoke ? " --smoke (figures not meaningful)" : "", options.runs, cores, load_average().c_str(),
              options.proxy_threads, static_cast<double>(options.bulk_bytes) / (1 << 20), options.setups, limit);
  if (options.with_haproxy()) {
    std::printf("HAProxy: %s in mode tcp\n", options.haproxy_program.c_str());
  } else {
    std::printf("HAProxy: not found (Debian's haproxy, or --haproxy PATH): its figures are left out\n");
  }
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
