// The proxy under measurement, run as a process of its own (lq-bench-proxy) so that its CPU time,
// resident memory and descriptors can be read from /proc.
#pragma once

#include "os/os.hpp"

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lanternquill::bench {

class ProxyProcess {
 public:
  /// Starts `program` listening on `port` with `threads` runtime threads (0: its default) and
  /// `extra` arguments, and waits until it serves.
  static Result<ProxyProcess> start(const std::string& program, std::uint16_t port, unsigned threads,
                                    const std::vector<std::string>& extra = {});

  ProxyProcess(ProxyProcess&& other) noexcept;
  ProxyProcess& operator=(ProxyProcess&&) = delete;
  ~ProxyProcess();  // kills a proxy that was not stopped

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  /// An error once the process has ended (it never ends by itself).
  Result<void> check_alive();
  /// Ends the proxy by closing its input and checks that it exited cleanly.
  Result<void> stop();

  /// User plus system CPU time so far, in seconds.
  [[nodiscard]] double cpu_seconds() const;
  /// Resident memory now, in bytes.
  [[nodiscard]] std::uint64_t resident_bytes() const;
  [[nodiscard]] std::size_t open_descriptors() const;
  /// The process's soft limit of open descriptors.
  [[nodiscard]] std::size_t descriptor_limit() const;
  /// Runs every thread of the proxy on the CPUs of `cpus` only.
  void pin(const cpu_set_t& cpus) const;

 private:
  ProxyProcess(pid_t pid, os::Fd input, std::uint16_t port) : pid_(pid), input_(std::move(input)), port_(port) {}

  pid_t pid_ = -1;
  os::Fd input_;  // the write end of the proxy's standard input
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

/// Raises the soft limit of open descriptors to the hard limit; the new soft limit.
std::size_t raise_descriptor_limit();

/// Descriptors open in this process.
std::size_t own_open_descriptors();

}  // namespace lanternquill::bench
