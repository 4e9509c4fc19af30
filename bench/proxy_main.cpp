// lq-bench-proxy: the phone's proxy listener alone, on a development link over the loopback
// interface, for the benchmark to measure. Usage: lq-bench-proxy --port PORT [--threads N]
// Writes "ready" once it serves (or the bind error) on standard output and runs until its
// standard input ends.
#include "proxy_process.hpp"
#include "runtime/runtime.hpp"
#include "system/system.hpp"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::bench {
namespace {

// The engine's side of the listener: a fixed link on `lo`, and the first bind report kept.
class BenchHost final : public proxy::ListenerHost {
 public:
  void send(Event event) override {
    const auto* report = std::get_if<Event::ListenerFailed>(&event.value);
    if (report == nullptr) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      outcome_ = report->error.value_or("");
      reported_.notify_all();
    }
  }

  UpstreamProvider upstream_provider(const std::string&) override {
    return [] { return Upstream{"bench", std::string("lo"), std::nullopt, ""}; };
  }

  /// The bind error, empty once bound.
  std::string wait_bound() {
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::string> outcome_;
};

int usage() {
  std::cerr << "usage: lq-bench-proxy --port PORT [--threads N]\n";
  return 2;
}

}  // namespace
}  // namespace lanternquill::bench

int main(int argc, char** argv) {
  using namespace lanternquill;
  unsigned long port = 0;
  unsigned long threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--port") {
      port = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--threads") {
      threads = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      return bench::usage();
    }
  }
  if (port == 0 || port > 65535 || argc % 2 == 0) {
    return bench::usage();
  }
  bench::raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);

  auto host = std::make_shared<bench::BenchHost>();
  {
    runtime::Runtime runtime(static_cast<unsigned>(threads));
    proxy::ListenOptions options;
    options.retry_interval = std::chrono::hours(1);  // a busy port is the benchmark's failure
    // Out through loopback as the application goes out through a phone.
    auto task = runtime::spawn(runtime.executor(),
                               system::listen(host, "bench", static_cast<std::uint16_t>(port), std::move(options)));
    const std::string error = host->wait_bound();
    if (!error.empty()) {
      std::cout << error << std::endl;
      return 1;
    }
    std::cout << "ready" << std::endl;
    char sink[256];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    task.abort();
  }
  return 0;
}
