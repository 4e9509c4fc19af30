// The check both property-list fuzz targets make of what a reader accepted: written in either
// form (XML only when it can hold the value) and read back, it gives the same value, and
// writing that again gives the same document.
#pragma once

#include "platform/plist/plist.hpp"

#include <cstdlib>
#include <string>

namespace lanternquill::fuzz {

namespace plist = platform::plist;

inline void check_form(const plist::Value& value, plist::Form form) {
  const auto written = plist::write(value, form);
  if (!written) {
    // XML refuses what it has no form for (a date with a fraction, a control character); the
    // binary form refuses only text that is not UTF-8, which the XML reader may pass through.
    if (form == plist::Form::binary &&
        written.error().message().find("not valid UTF-8") == std::string::npos) {
      std::abort();
    }
    return;
  }
  const auto back = plist::read(*written);
  if (!back || !(*back == value)) {
    std::abort();
  }
  const auto again = plist::write(*back, form);
  if (!again || *again != *written) {
    std::abort();
  }
}

inline void check_round_trip(const plist::Value& value) {
  check_form(value, plist::Form::xml);
  check_form(value, plist::Form::binary);
}

}  // namespace lanternquill::fuzz
