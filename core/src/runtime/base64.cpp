/*
 * Converts bytes to padded base64 and back. Encoding packs every three bytes into a 24-bit group
 * and cuts it into four 6-bit indices into the alphabet. Decoding looks each character up in that
 * alphabet and rebuilds the group, rejecting malformed text.
 */
#include "runtime/base64.hpp"

namespace lanternquill::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the character's position in the alphabet, or -1 for anything outside it, '=' included.
int digit(char c) {
  const auto found = alphabet.find(c);
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Every started group of three bytes yields four characters; 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  // A tail of one byte yields two digits and "=="; a tail of two yields three digits and "=".
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    const unsigned group = (unsigned{bytes[i]} << 16) | (left == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = (text[i + 3] == '=' ? 1 : 0) + (text[i + 2] == '=' ? 1 : 0);
    // Padding is allowed only in the last quad, and '=' in the third place requires '=' in the
    // fourth.
    if ((pad > 0 && !last) || (text[i + 2] == '=' && text[i + 3] != '=')) {
      return std::nullopt;
    }
    unsigned group = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int value = digit(text[i + static_cast<std::size_t>(k)]);
      if (value < 0) {
        return std::nullopt;
      }
      group |= static_cast<unsigned>(value) << (18 - 6 * k);
    }
    // Each '=' drops one trailing byte; empty text yields an empty vector.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace lanternquill::base64
