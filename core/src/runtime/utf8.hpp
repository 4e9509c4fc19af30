// UTF-8 decoding, validation and lossy repair (Unicode chapter 3, table 3-7), shared by every
// reader of outside bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::utf8 {

/// Decodes the code point at `text[pos]`, advancing `pos` past it; nothing (and `pos` unchanged)
/// when the bytes there are not a well-formed UTF-8 sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

/// True when `text` is well-formed UTF-8.
bool valid(std::string_view text);

/// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string lossy(std::string_view text);

/// True for the code points of Unicode's White_Space property (tab to carriage return, space,
/// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

/// `text` without the white space at both of its ends. A byte that is not part of a well-formed
/// character is no white space: it stays, and so does everything between it and the other end.
std::string_view trim_white_space(std::string_view text) noexcept;

/// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace lanternquill::utf8
