// The check both property-list fuzz targets make of what a reader accepted: whenever the XML
// form can hold it, writing it and reading it back gives the same value, and writing that gives
// the same document.
#pragma once

#include "platform/plist/plist.hpp"

#include <cstdlib>

namespace lanternquill::fuzz {

namespace plist = platform::plist;

inline void check_round_trip(const plist::Value& value) {
  const auto written = plist::write_xml(value);
  if (!written) {
    return;
  }
  const auto back = plist::read_xml(*written);
  if (!back || !(*back == value)) {
    std::abort();
  }
  const auto again = plist::write_xml(*back);
  if (!again || *again != *written) {
    std::abort();
  }
}

}  // namespace lanternquill::fuzz
