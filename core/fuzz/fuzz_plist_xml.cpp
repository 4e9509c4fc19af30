// The XML property-list reader. What it accepts must be written back and read back unchanged
// whenever the writer can hold it, and the writer's document must be stable.
#include "platform/plist/plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternquill;
  const auto value = plist::read_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  const auto written = plist::write_xml(*value);
  if (!written) {
    return 0;
  }
  const auto back = plist::read_xml(*written);
  if (!back || !(*back == *value)) {
    std::abort();
  }
  const auto again = plist::write_xml(*back);
  if (!again || *again != *written) {
    std::abort();
  }
  return 0;
}
