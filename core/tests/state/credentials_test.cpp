/*
 * Pins the credential helpers to fixed outputs. It checks HMAC-SHA256 against fixed test vectors
 * and base32 in lower case without padding. It also checks the strings phone_password and
 * route_label derive from a Secret and a phone identifier, and the route map tunnel_routes builds
 * from the known phones.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace lanternquill::state {
namespace {

using namespace lanternquill::testing;

// Each byte becomes two lowercase hex digits, high nibble first, so 0xb0 gives "b0". The cast to
// unsigned char stops bytes above 0x7f from being shifted as negative values.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the 64-byte block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Base32, MatchesRfc4648InLowerCaseWithoutPadding) {
  // Every 5 input bits become one output character, and the last group is zero-filled. So 1 byte
  // gives 2 characters, 5 bytes give exactly 8, and 6 bytes give 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},          {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [input, encoded] : cases) {
    EXPECT_EQ(base32_lower(input), encoded) << input;
  }
}

Secret counting_secret() {
  Secret secret;
  // The secret is filled with 0, 1, 2, and so on, so the expected outputs can be reproduced
  // without a random key.
  std::iota(secret.begin(), secret.end(), std::uint8_t{0});
  return secret;
}

// These two texts are every user's remote URL: a change here changes all of them.
TEST(Credentials, TheLabelsAreFixedForEver) {
  const Secret secret = counting_secret();
  EXPECT_EQ(phone_password(secret, "00008030-001A2B3C4D5E6F7A"), "kbvawpuhcnh7buytme1pv0tc");
  EXPECT_EQ(route_label(secret, "00008030-001A2B3C4D5E6F7A"), "vyyfsatby7aiaumv");
}

TEST(Credentials, LengthsAlphabetAndIndependence) {
  const Secret secret = counting_secret();
  const std::string password = phone_password(secret, "A");
  const std::string route = route_label(secret, "A");
  // 24 and 16 characters are the unpadded base32 lengths of 15 and 10 bytes: 120 and 80 bits,
  // divided by 5.
  EXPECT_EQ(password.size(), 24U);
  EXPECT_EQ(route.size(), 16U);
  for (char c : password + route) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;
  }
  EXPECT_NE(password.substr(0, 16), route) << "the route label has its own label text";
  EXPECT_EQ(phone_password(secret, "A"), password);
  Secret other = secret;
  // Flipping a single bit of the secret must change the password.
  other[0] ^= 1;
  EXPECT_NE(phone_password(other, "A"), password);
  // Asking for 60 characters still yields 52, which is the unpadded base32 length of the 32 bytes
  // of an HMAC-SHA256 digest: 256 bits divided by 5, rounded up.
  EXPECT_EQ(derive_credential(secret, "x", 60).size(), 52U) << "never longer than the digest allows";
}

TEST(TunnelRoutes, OneRouteLabelPerKnownPhoneOrderedByLabel) {
  // B is seen and then forgotten, so only A and C should get a route. Each key is the route label
  // of a phone id and maps back to that id.
  State state = with_events({seen("A", "a"), seen("B", "b"), seen("C", "c"), forgotten("B")});
  state.secret = counting_secret();
  const auto routes = tunnel_routes(state);
  ASSERT_EQ(routes.size(), 2U);
  EXPECT_EQ(routes.at(route_label(state.secret, "A")), "A");
  EXPECT_EQ(routes.at(route_label(state.secret, "C")), "C");
}

}  // namespace
}  // namespace lanternquill::state
