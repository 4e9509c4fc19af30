/*
 * Checks the UTF-8 helpers on small hand-made byte strings. It covers validation, lossy repair
 * with one replacement character per maximal ill-formed subpart, decoding and encoding one code
 * point at a time, and trimming of Unicode white space from both ends.
 */
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternquill {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  for (const auto& c : {Case{"plain", true}, Case{"\xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb1", true},
                        Case{"\xf4\x8f\xbf\xbf", true}, Case{"\xc0\xaf", false}, Case{"\xe0\x80\xaf", false},
                        Case{"\xed\xa0\x80", false}, Case{"\xf4\x90\x80\x80", false}, Case{"\xe2\x82", false},
                        Case{"\x80", false}, Case{"\xff", false}}) {
    SCOPED_TRACE(c.bytes);
    // c.bytes is a plain C string, so each case ends at its first NUL byte.
    EXPECT_EQ(utf8::valid(c.bytes), c.valid);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // r is the replacement character's three-byte encoding, and the expected outputs are built by
  // joining it with plain text.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                     // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                 // overlong lead is ill-formed on its own
      {"\xED\xA0\x80", r + r + r},         // surrogate: the second byte is out of range
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8::lossy(c.input), c.expected);
  }
}

TEST(Utf8, DecodeAdvancesOnlyOverAWholeCharacter) {
  // decode reads the character at pos and moves pos past it. 'a' moves pos from 0 to 1, and the
  // next three bytes move it from 1 to 4. The final two bytes form an incomplete sequence, so
  // decode returns nullopt and leaves pos at 4.
  const std::string text = "a\xE2\x82\xAC\xE2\x82";
  std::size_t pos = 0;
  EXPECT_EQ(utf8::decode(text, pos), U'a');
  EXPECT_EQ(utf8::decode(text, pos), U'\u20AC');
  EXPECT_EQ(pos, 4U);
  EXPECT_EQ(utf8::decode(text, pos), std::nullopt);
  EXPECT_EQ(pos, 4U);
  std::string out;
  utf8::append(out, U'\U0001F4F1');
  EXPECT_EQ(out, "\xF0\x9F\x93\xB1");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Trimming stops at the first byte that does not begin a white-space character. So ill-formed
  // bytes at an edge are kept, and any white space just inside them is kept too.
  for (const auto& c : {Case{"token", "token"}, Case{" \t\r\n\v\ftoken \n", "token"},
                        Case{"\xC2\x85\xC2\xA0to ken\xE2\x80\x80\xE2\x80\xAF\xE3\x80\x80", "to ken"},
                        Case{"\xE2\x80\x8Btoken", "\xE2\x80\x8Btoken"},  // a zero-width space is no white space
                        Case{" \xE2\x80\xA8 ", ""}, Case{"", ""},
                        // Bytes that are no character stay, and shield what lies past them.
                        Case{" \x80 a\xE2\x80 ", "\x80 a\xE2\x80"}, Case{"\xC2\xA0\xC2", "\xC2"},
                        Case{"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8::trim_white_space(c.input), c.expected);
  }
}

}  // namespace
}  // namespace lanternquill
