// The binary property-list reader. What it accepts must survive the XML writer and reader
// unchanged whenever the XML form can hold it.
#include "platform/plist/plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternquill;
  const auto value =
      plist::read_binary(std::string_view(reinterpret_cast<const char*>(data), size));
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
  return 0;
}
