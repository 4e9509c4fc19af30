// A phone's listener for the end-to-end test: serves one port with a phone whose link is the
// given interface while that interface is up and has an IPv4 address. Prints "bound" once the
// port is bound and "busy: {text}" after a failed attempt.
#include "runtime/runtime.hpp"
#include "system/system.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

using namespace lanternquill;

bool link_usable(const std::string& interface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  bool usable = false;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && interface == entry->ifa_name &&
        (entry->ifa_flags & IFF_UP) != 0) {
      usable = true;
    }
  }
  freeifaddrs(list);
  return usable;
}

class Host final : public proxy::ListenerHost {
 public:
  explicit Host(std::string interface) : interface_(std::move(interface)) {}

  void send(Event event) override {
    const auto& report = std::get<Event::ListenerFailed>(event.value);
    std::cout << (report.error ? "busy: " + *report.error : std::string("bound")) << std::endl;
  }

  UpstreamProvider upstream_provider(const std::string&) override {
    return [interface = interface_] {
      Upstream upstream{"Test phone", std::nullopt, std::nullopt, "Turn the link on."};
      if (link_usable(interface)) {
        upstream.interface = interface;
      }
      return upstream;
    };
  }

 private:
  std::string interface_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lq_proxy_e2e_listener INTERFACE PORT\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the runtime's threads inherit the mask

  runtime::Runtime runtime(2);
  auto host = std::make_shared<Host>(argv[1]);
  // Out through the link as the application goes out through a phone.
  auto task =
      runtime::spawn(runtime.executor(), system::listen(host, "phone", static_cast<std::uint16_t>(std::atoi(argv[2]))));
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
