// Any bytes as the kernel's routing table: read into rows, then both questions asked of them.
#include "platform/standin/route_table.hpp"
#include "runtime/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternquill;
  const auto routes = platform::standin::parse_route_table(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto primary = platform::standin::primary_interface(routes);
  if (primary && !utf8::valid(*primary)) {
    std::abort();
  }
  for (const auto& route : routes) {
    const auto gateway = platform::standin::interface_gateway(routes, route.interface);
    if (gateway && *gateway == Ipv4Address{}) {
      std::abort();  // a route without a gateway is never the answer
    }
  }
  return 0;
}
