/*
 * Decodes and checks UTF-8 by the well-formed byte ranges, all through one helper, `scan`, which
 * measures how far a valid sequence reaches from a position. `decode` and `valid` accept only a
 * sequence that `scan` finds complete. `lossy` uses the partial length to replace each broken
 * prefix with one replacement character. `trim_white_space` decodes from both ends. `append` is
 * the reverse direction, encoding one code point.
 */
#include "runtime/utf8.hpp"

#include <algorithm>

namespace lanternquill::utf8 {
namespace {

// How far a well-formed sequence reaches from one position: `accepted` equals `length` for a
// complete sequence, is smaller where it breaks off, and 0 for a byte that cannot lead one.
struct Scan {
  std::size_t length = 0;    // bytes the sequence needs
  std::size_t accepted = 0;  // bytes that fit a well-formed sequence
  char32_t code_point = 0;
};

// Callers must pass pos < text.size(). `code_point` is meaningful only when accepted == length.
// Example: E2 82 AC gives 0x02, then 0x82, then 0x20AC, with length and accepted both 3.
Scan scan(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  Scan result;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return {1, 1, lead};
  }
  // C0 and C1 fall through to the rejecting branch, since every two-byte form they lead is
  // overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    result.length = 2;
    result.code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    result.length = 3;
    result.code_point = lead & 0x0Fu;
    // Only the second byte has a narrowed range: A0 after E0 rules out overlong three-byte forms.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    result.length = 4;
    result.code_point = lead & 0x07u;
    // 90 after F0 rules out overlong four-byte forms.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes 80–BF and leads F5–FF start nothing: accepted 0, so `lossy` skips just
    // this byte.
    return {1, 0, 0};
  }
  result.accepted = 1;
  for (std::size_t i = 1; i < result.length; ++i) {
    // A sequence cut off by the end of the text counts as broken off, with accepted < length.
    if (pos + i >= text.size()) {
      break;
    }
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) {
      break;
    }
    result.code_point = (result.code_point << 6) | (byte & 0x3Fu);
    ++result.accepted;
  }
  return result;
}

}  // namespace

std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const Scan s = scan(text, pos);
  if (s.accepted != s.length) {
    return std::nullopt;
  }
  pos += s.length;
  return s.code_point;
}

bool valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode(text, pos)) {
      return false;
    }
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Scan s = scan(text, pos);
    if (s.accepted == s.length) {
      out.append(text.substr(pos, s.length));
      pos += s.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping `accepted` bytes consumes the whole valid prefix. Example: F0 90 41 gives one
      // U+FFFD for F0 90, and then 41 is read on its own as 'A'.
      pos += s.accepted == 0 ? 1 : s.accepted;
    }
  }
  return out;
}

void append(std::string& out, char32_t code_point) {
  const auto c = static_cast<std::uint32_t>(code_point);
  // The byte count follows the value: below 0x80 one byte, below 0x800 two, below 0x10000 three,
  // otherwise four. Example: 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Only the ends are looked at: a long text with little white space around it costs little.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto code_point = decode(text, next);
    // An ill-formed byte ends the front trim just as a non-space character does.
    if (!code_point || !is_white_space(*code_point)) {
      break;
    }
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    // Stepping back is bounded by `begin`, so the two scans never overlap, and by three
    // continuation bytes, the most a character has.
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0U) == 0x80U) {
      --start;
    }
    std::size_t next = start;
    const auto code_point = decode(text, next);
    // `next != end` catches a stray continuation byte that belongs to no character ending here.
    // Example: for text ending C2 A0, start lands on C2, decode yields 0xA0 with next == end, and
    // it is trimmed.
    if (!code_point || next != end || !is_white_space(*code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace lanternquill::utf8
