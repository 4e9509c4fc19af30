/*
 * Derives per-phone credentials from a secret. It takes the HMAC-SHA256 of a label under the
 * secret, writes the digest in lowercase unpadded base32, and cuts the result to a fixed length.
 * `tunnel_routes` maps each known phone's route label back to its udid.
 */
#include "state/state.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace lanternquill::state {

std::string base32_lower(std::string_view bytes) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string text;
  text.reserve((bytes.size() * 8 + 4) / 5);
  // `buffer` is unsigned, so shifting past its width just wraps away bits that were already
  // emitted. Each output character needs only the low bits + 5 bits.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) {
    // The last group is filled with zero bits; no padding characters follow.
    text.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
  }
  return text;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &digest_length);
  return {reinterpret_cast<const char*>(digest), digest_length};
}

std::string derive_credential(const Secret& secret, std::string_view label, std::size_t length) {
  const std::string_view key(reinterpret_cast<const char*>(secret.data()), secret.size());
  // The SHA-256 digest is 32 bytes, so the text is (256 + 4) / 5 = 52 characters before it is cut.
  std::string text = base32_lower(hmac_sha256(key, label));
  // A requested length above 52 leaves all 52 characters.
  text.resize(std::min(length, text.size()));
  return text;
}

std::string phone_password(const Secret& secret, std::string_view udid) {
  return derive_credential(secret, std::string(password_label).append(udid), password_length);
}

std::string route_label(const Secret& secret, std::string_view udid) {
  return derive_credential(secret, std::string(route_label_prefix).append(udid), route_label_length);
}

std::map<std::string, std::string> tunnel_routes(const State& state) {
  std::map<std::string, std::string> routes;
  for (const KnownPhone& phone : known_phones(state.events)) {
    // Phones with the same udid give the same label, and `emplace` keeps the first entry for it.
    routes.emplace(route_label(state.secret, phone.udid), phone.udid);
  }
  return routes;
}

}  // namespace lanternquill::state
