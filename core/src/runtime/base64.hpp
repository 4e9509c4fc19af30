// Standard base64 (RFC 4648 section 4, with padding), shared by the property lists' data values
// and the proxy's Basic credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::base64 {

/// `bytes` in base64 with padding, on one line.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

/// The bytes of base64 text with padding; nothing for a length that is not a multiple of 4, a
/// character outside the alphabet (white space included) or padding anywhere but at the end.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace lanternquill::base64
