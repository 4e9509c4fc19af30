/*
 * Builds Error values from errno, OS numbers and std or boost error codes, and throws them as
 * ErrorException when a Result's value is read from an error.
 */
#include "os/error.hpp"

#include <cerrno>
#include <string>

namespace lanternquill {

namespace {

std::string os_text(const std::string& message, int number) {
  return message + " (os error " + std::to_string(number) + ")";
}

}  // namespace

Error Error::os(int number) { return from(std::error_code(number, std::system_category())); }

Error Error::os() { return os(errno); }

Error Error::from(const std::error_code& code) {
  const auto& category = code.category();
  // System and generic codes get " (os error N)" and keep N as os_number. Any other category keeps
  // only its message, with number 0.
  if (category == std::system_category() || category == std::generic_category()) {
    return Error(os_text(code.message(), code.value()), code.value());
  }
  return Error(code.message());
}

Error Error::from(const boost::system::error_code& code) {
  const auto& category = code.category();
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    return Error(os_text(code.message(), code.value()), code.value());
  }
  return Error(code.message());
}

// The source location is not used.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw ErrorException(error);
}

}  // namespace lanternquill
