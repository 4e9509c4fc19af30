/*
 * Turns standard and Boost error codes into `Error` values. Codes of the system or generic
 * category get their number appended, as in "message (os error 2)"; codes of any other category
 * give the message alone. The errno overloads build a system-category code and go through the same
 * path.
 */
#include "runtime/error.hpp"

#include <cerrno>
#include <string>

namespace lanternquill {

Error Error::from(const std::error_code& code) {
  const auto& category = code.category();
  if (category == std::system_category() || category == std::generic_category()) {
    return Error(code.message() + " (os error " + std::to_string(code.value()) + ")");
  }
  return Error(code.message());
}

Error Error::from(const boost::system::error_code& code) {
  const auto& category = code.category();
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    return Error(code.message() + " (os error " + std::to_string(code.value()) + ")");
  }
  return Error(code.message());
}

Error Error::from_errno() { return from_errno(errno); }

Error Error::from_errno(int number) { return from(std::error_code(number, std::system_category())); }

// The source location is ignored; every error is thrown as an `ErrorException` carrying the
// `Error`.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw ErrorException(error);
}

}  // namespace lanternquill
