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

/// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace lanternquill::utf8
