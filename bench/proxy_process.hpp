// A relay under measurement, run as a process of its own so that its CPU time, resident memory,
// descriptors and context switches can be read from /proc: the proxy (lq-bench-proxy) or
// HAProxy, the peer it is compared with.
#pragma once

#include "os/os.hpp"

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lanternquill::bench {

/// Of all threads of a process so far: the times a thread waited (voluntary: each ends in a
/// wake-up) and was preempted (involuntary).
struct ContextSwitches {
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
};

class ProxyProcess {
 public:
  /// Starts `program` listening on `port` with `threads` runtime threads (0: its default) and
  /// `extra` arguments, and waits until it serves.
  static Result<ProxyProcess> start(const std::string& program, std::uint16_t port, unsigned threads,
                                    const std::vector<std::string>& extra = {});
  /// Starts HAProxy as a plain TCP relay of `threads` threads: each pair is a port it listens on,
  /// on 127.0.0.1, and the port on 127.0.0.1 it relays that port's connections to. Its
  /// configuration and what it writes go to a temporary folder of its own; it never logs to
  /// syslog. Waits until every port accepts.
  static Result<ProxyProcess> start_haproxy(const std::string& program, unsigned threads,
                                            const std::vector<std::pair<std::uint16_t, std::uint16_t>>& relays);

  ProxyProcess(ProxyProcess&& other) noexcept;
  ProxyProcess& operator=(ProxyProcess&&) = delete;
  ~ProxyProcess();  // kills a proxy that was not stopped

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  /// An error once the process has ended (it never ends by itself).
  Result<void> check_alive();
  /// Ends the proxy (by closing its input; HAProxy by its signal for a soft stop) and checks that
  /// it exited cleanly.
  Result<void> stop();

  /// User plus system CPU time so far, in seconds.
  [[nodiscard]] double cpu_seconds() const;
  /// Resident memory now, in bytes.
  [[nodiscard]] std::uint64_t resident_bytes() const;
  [[nodiscard]] std::size_t open_descriptors() const;
  /// The process's soft limit of open descriptors.
  [[nodiscard]] std::size_t descriptor_limit() const;
  [[nodiscard]] ContextSwitches context_switches() const;
  [[nodiscard]] std::size_t threads() const;
  /// Runs every thread of the proxy on the CPUs of `cpus` only.
  void pin(const cpu_set_t& cpus) const;

 private:
  ProxyProcess(pid_t pid, os::Fd input, std::uint16_t port) : pid_(pid), input_(std::move(input)), port_(port) {}
  /// Waits until `port` on 127.0.0.1 accepts a connection, within `limit`.
  Result<void> wait_accepting(std::uint16_t port, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  os::Fd input_;  // the write end of the proxy's standard input; none for HAProxy
  std::uint16_t port_ = 0;
  bool ended_ = false;
  std::filesystem::path folder_;  // HAProxy's, removed with the process
};

/// Raises the soft limit of open descriptors to the hard limit; the new soft limit.
std::size_t raise_descriptor_limit();

/// A blocking TCP connection to 127.0.0.1:`port`.
Result<os::Fd> connect_loopback(std::uint16_t port);

/// Descriptors open in this process.
std::size_t own_open_descriptors();

}  // namespace lanternquill::bench
