// The core's error type and the result alias used across LanternQuill.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace lanternquill {

/// A failure described by one human-readable message. Its text form is the message itself.
/// An Error is made only by name (`Error::text`, `Error::os`, `Error::from`), never by
/// conversion, so that `Result<std::string>` takes a returned text as its value.
class Error {
 public:
  /// No failure: what `Result<T>::error()` gives for a value.
  Error() = default;

  /// A failure described by `message`, used unchanged.
  static Error text(std::string message) { return Error(std::move(message)); }

  /// An operating-system error, e.g. "No such file or directory (os error 2)".
  static Error os(int number);
  /// The current `errno`, as `os` describes it.
  static Error os();

  /// An input/output error, described the way the platform describes it. Operating-system
  /// errors carry their number, as `os` writes them.
  static Error from(const std::error_code& code);
  static Error from(const boost::system::error_code& code);

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The operating system's error number of an `os` error (or one `from` a system error
  /// code), so callers can tell e.g. a missing file from others; 0 for every other failure.
  [[nodiscard]] int os_number() const noexcept { return os_number_; }

  /// Errors are equal when their messages are.
  bool operator==(const Error& other) const noexcept { return message_ == other.message_; }

 private:
  explicit Error(std::string message, int os_number = 0) : message_(std::move(message)), os_number_(os_number) {}

  std::string message_;
  int os_number_ = 0;
};

/// Thrown by `Result<T>::value()` on an error; carries the same message.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)) {}
  [[nodiscard]] const char* what() const noexcept override { return error_.message().c_str(); }
  [[nodiscard]] const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// Found by boost::system::result<T, Error>::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace lanternquill
