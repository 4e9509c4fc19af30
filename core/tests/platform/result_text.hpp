// Reading the error of a Result in tests.
#pragma once

#include "runtime/error.hpp"

#include <string>

namespace lanternquill::testing {

/// The message of `result`'s error, or "(no error)" when it holds a value.
template <class T>
std::string error_text(const Result<T>& result) {
  if (result) {
    return "(no error)";
  }
  try {
    (void)result.value();
  } catch (const ErrorException& failure) {
    return failure.error().message();
  }
  return "(no error)";
}

}  // namespace lanternquill::testing
