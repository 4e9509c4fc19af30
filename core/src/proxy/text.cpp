/*
 * Implements the byte-exact text helpers. A private fold maps A-Z to a-z and leaves every other
 * byte as it is, including non-ASCII bytes. Both the lowering and the case-insensitive comparison
 * go through it.
 */
#include "proxy/text.hpp"

#include <cstddef>
#include <cstdint>

namespace lanternquill::proxy {
namespace {

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = fold(c);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // Differing lengths return at once, so this comparison's time depends on its input.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

bool is_token_char(char c) noexcept {
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         marks.find(c) != std::string_view::npos;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  // Every byte of `a` is looked at whatever the contents; only the lengths shape the time.
  volatile std::uint8_t difference = a.size() == b.size() ? 0 : 1;
  // The loop always runs a.size() times, and indexing b modulo its size never reads past b. For
  // a="abc" and b="ab", 'c' meets 'a', and the length flag already set keeps the result false. An
  // empty b is compared as zeros.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto left = static_cast<std::uint8_t>(a[i]);
    const auto right = b.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(b[i % b.size()]);
    // OR-ing each XOR in leaves a bit set after any difference, with no early exit.
    difference = static_cast<std::uint8_t>(difference | (left ^ right));
  }
  return difference == 0;
}

}  // namespace lanternquill::proxy
