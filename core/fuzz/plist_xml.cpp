// The XML property-list reader; what it accepts must survive both writers and readers.
#include "plist_round_trip.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternquill;
  namespace plist = platform::plist;
  const auto value = plist::read_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) {
    fuzz::check_round_trip(*value);
  }
  return 0;
}
