/*
 * Checks base64 encoding against known plain and encoded pairs, through both the string and the
 * byte-vector overload, and that decoding gives back the same bytes. It also checks that decode
 * returns nullopt for short, over-padded or mis-padded text, and for text with spaces, newlines or
 * characters outside the alphabet.
 */
#include "runtime/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternquill {
namespace {

// Copies the characters into bytes so a decode result can be compared with an expected vector.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last case is built with an explicit length of three so the embedded zero byte stays in the
  // string; its encoding covers the '+' and '/' characters.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string("\xFB\xFF\x00", 3), "+/8A"}}) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64::encode(c.plain), c.encoded);
    EXPECT_EQ(base64::encode(bytes_of(c.plain)), c.encoded);
    EXPECT_EQ(base64::decode(c.encoded), bytes_of(c.plain));
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  for (const std::string_view text : {"Zg", "Zg=", "Zg==Zg==", "Z===", "Zm=v", "Zm9 ", "Zm9-", "Zm9v\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace lanternquill
