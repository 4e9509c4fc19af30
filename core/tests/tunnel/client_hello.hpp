// Test support: reads the server name a TLS client asks for from the first bytes of its
// connection, without terminating TLS, as a relay's front door must before it knows where the
// connection goes. The ClientHello may come in any number of reads and be split over several
// handshake records (RFC 8446 section 5.1); the server name is the host_name of its
// server_name extension (RFC 6066 section 3).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::testing {

/// The longest ClientHello accepted (the handshake message's body); a longer one is refused
/// before its bytes arrive, so that a client cannot make the reader buffer without end.
inline constexpr std::size_t max_client_hello = 16384;

/// What the bytes read so far from a client say.
struct ClientHelloScan {
  enum class Kind {
    need_more,    // a valid beginning of a ClientHello: read on
    refused,      // not TLS, not a ClientHello, malformed or too long; `reason` says which
    server_name,  // a whole, valid ClientHello; `server_name` is its host name, empty without one
  };
  Kind kind = Kind::need_more;
  std::string server_name;
  std::string reason;
};

/// Scans `bytes`, everything a client has sent so far from its first byte on. Once the answer
/// is not `need_more`, more bytes never change it: the decision rests on the bytes it has seen.
/// A host name is refused unless it is printable ASCII without blanks (the name a client must
/// send is a DNS host name).
ClientHelloScan scan_client_hello(std::string_view bytes);

/// What OpenSSL sends first as a client asking for `name` (none: no server name), TLS 1.2 up to
/// `max_version`: a real ClientHello.
std::string openssl_client_hello(const std::optional<std::string>& name, int max_version = TLS1_3_VERSION);

}  // namespace lanternquill::testing
