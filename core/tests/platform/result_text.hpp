// Reading the error of a Result in tests.
#pragma once

#include "os/error.hpp"

#include <string>

namespace lanternquill::testing {

/// The message of `result`'s error, or "(no error)" when it holds a value.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "(no error)" : result.error().message();
}

}  // namespace lanternquill::testing
