// Byte-exact text helpers of the proxy: ASCII case folding, HTTP's token characters and
// comparisons that take constant time. UTF-8 and its white space are runtime/utf8.hpp's.
#pragma once

#include <string>
#include <string_view>

namespace lanternquill::proxy {

/// `text` with A-Z folded to a-z; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// Equal length and equal bytes, with A-Z and a-z compared without regard to case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// A character of an HTTP token (a method, a header name): a letter, a digit or one of
/// !#$%&'*+-.^_`|~.
[[nodiscard]] bool is_token_char(char c) noexcept;

/// Byte-for-byte equality whose time depends only on the lengths, never on where the texts
/// first differ. For secrets.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace lanternquill::proxy
