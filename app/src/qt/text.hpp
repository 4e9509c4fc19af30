// Our texts are UTF-8 in std::string_view; Qt wants QString.
#pragma once

#include <QString>

#include <string_view>

namespace lanternquill::app {

inline QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace lanternquill::app
