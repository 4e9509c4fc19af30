// Test support: TLS records (RFC 8446 section 5.1) as raw bytes, to send a handshake message
// split over records as a client may.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lanternquill::testing {

/// One record of `type` (22: handshake) and `version` around `fragment`.
inline std::string tls_record(std::string_view fragment, unsigned type = 22, std::string_view version = "\x03\x01") {
  std::string out(1, static_cast<char>(type));
  out += version;
  out.push_back(static_cast<char>(fragment.size() >> 8));
  out.push_back(static_cast<char>(fragment.size() & 0xFF));
  out += fragment;
  return out;
}

/// The payload of the records in `records` (whole records only), framed again in records of
/// at most `fragment` bytes of the same type and version.
inline std::string reframed(std::string_view records, std::size_t fragment) {
  std::string payload;
  for (std::size_t at = 0; at + 5 <= records.size();) {
    const std::size_t length =
        static_cast<unsigned char>(records[at + 3]) * 256U + static_cast<unsigned char>(records[at + 4]);
    payload += records.substr(at + 5, length);
    at += 5 + length;
  }
  if (records.size() < 5) {
    return {};
  }
  std::string out;
  for (std::size_t at = 0; at < payload.size(); at += fragment) {
    out += tls_record(std::string_view(payload).substr(at, fragment), static_cast<unsigned char>(records[0]),
                      records.substr(1, 2));
  }
  return out;
}

}  // namespace lanternquill::testing
