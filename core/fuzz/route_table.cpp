// Any bytes as the kernel's routing table.
#include "platform/standin/route_table.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lanternquill::platform::standin::primary_interface(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
