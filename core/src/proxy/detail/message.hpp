// The framing of the one HTTP exchange an absolute-URI request makes: where a request's or a
// response's body ends (RFC 9112 section 6), the origin's response head and how it is passed on,
// and the hop-by-hop headers a proxy removes (RFC 9110 section 7.6.1). Pure and synchronous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternquill::proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// How the body of a message is delimited.
struct BodyFraming {
  enum Kind : std::uint8_t {
    none,         // no body at all
    length,       // exactly `size` bytes
    chunked,      // the chunked transfer coding, up to the end of its trailer section
    until_close,  // everything until the sender ends its stream (responses only)
  };

  Kind kind = none;
  std::uint64_t size = 0;

  bool operator==(const BodyFraming&) const = default;
};

/// The framing of a request's body with these headers: chunked when Transfer-Encoding ends in
/// "chunked", else the Content-Length, else none. Nothing when the length cannot be known
/// (another transfer coding last, "chunked" twice, a Content-Length that is no number or whose
/// values differ): such a request is refused.
[[nodiscard]] std::optional<BodyFraming> request_framing(const HeaderList& headers);

/// Whether a header of this name is never passed on by a proxy: Connection, Keep-Alive,
/// Proxy-Connection, Proxy-Authorization, TE, Trailer, Upgrade, or a name that one of the
/// message's Connection headers lists. The framing headers (Content-Length, Transfer-Encoding)
/// and Host are passed on whatever Connection says, except a Content-Length beside a
/// Transfer-Encoding, which frames the body instead (RFC 9112 section 6.3).
class HopByHop {
 public:
  explicit HopByHop(const HeaderList& headers);
  [[nodiscard]] bool dropped(std::string_view name) const;

 private:
  std::vector<std::string> named_;  // lower case
  bool coded_ = false;              // a Transfer-Encoding is present
};

/// An origin's response head, read strictly: every line ends in CR LF, and no other CR, LF or NUL
/// is anywhere in it, so that the client cannot read it differently from the proxy.
struct HttpResponseHead {
  std::string status_line;  // without its CR LF
  std::uint16_t status = 0;
  HeaderList headers;  // (name, value without surrounding blanks), in arrival order

  /// The head in `bytes`, which end with the CR LF CR LF that ends it. Nothing when the status
  /// line is not "HTTP/d.d ddd[ reason]", a header line is folded, has no ":" or a name that is
  /// no token.
  static std::optional<HttpResponseHead> parse(std::string_view bytes);

  /// 1xx, passed on and followed by the final response.
  [[nodiscard]] bool interim() const noexcept { return status >= 100 && status < 200; }

  /// The framing of the body that follows this (final) head; `to_head` when the request was HEAD.
  /// Nothing when it cannot be known (a Content-Length that is no number or whose values differ,
  /// "chunked" twice).
  [[nodiscard]] std::optional<BodyFraming> framing(bool to_head) const;

  /// The head as the client gets it: the status line, every header that is not hop-by-hop, and for
  /// a final response "Connection: close", then the empty line.
  [[nodiscard]] std::string forwarded() const;
};

/// Follows a body through its bytes as they arrive, without changing them, and tells where it
/// ends. A chunked body is read strictly (CR LF line ends, at most 16 hex digits per size,
/// chunk-extension lines and the trailer section bounded).
class BodyReader {
 public:
  explicit BodyReader(BodyFraming framing) noexcept;

  /// How many of `bytes` (the next bytes of the stream) belong to the body: all of them, or fewer
  /// when the body ends within them. Nothing when they break the chunked coding; the reader is of
  /// no further use then.
  [[nodiscard]] std::optional<std::size_t> take(std::string_view bytes) noexcept;

  /// The body is complete: no byte after this point belongs to it.
  [[nodiscard]] bool done() const noexcept;

  /// The sender ended its stream here: true when that ends the body properly (a body that runs
  /// until the close, or one that was complete already).
  [[nodiscard]] bool ends_at_close() const noexcept;

  /// How many of the next bytes belong to the body with nothing in them to look at: the rest of a
  /// body of known length, or of the chunk whose data is under way; 0 anywhere else.
  [[nodiscard]] std::uint64_t opaque_left() const noexcept;

  /// Passes over `n` of those bytes (at most `opaque_left()`) without seeing them.
  void skip(std::uint64_t n) noexcept;

 private:
  enum class State : std::uint8_t {
    size,            // hex digits of a chunk size
    extension,       // after the size: blanks and chunk extensions up to CR
    size_lf,         // CR seen after a size line
    data,            // `left_` bytes of chunk data to go
    data_cr,         // CR after the data
    data_lf,         // LF after the data
    trailer_start,   // the start of a trailer line, or the final CR
    trailer,         // inside a trailer line
    trailer_lf,      // CR seen after a trailer line
    final_lf,        // LF of the empty line that ends the body
    done,
    broken,
  };

  BodyFraming::Kind kind_;
  State state_ = State::size;
  std::uint64_t left_ = 0;     // bytes of the body (length) or of the chunk (chunked) still to come
  unsigned digits_ = 0;        // significant digits of the chunk size so far
  std::size_t line_ = 0;       // bytes of the current size line or trailer section
  bool last_chunk_ = false;    // the size line being read is the last chunk's
};

}  // namespace lanternquill::proxy
