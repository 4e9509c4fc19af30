/*
 * Reads HTTP/1.1 message framing for the proxy. It parses a response head and decides from
 * Transfer-Encoding and Content-Length how a request or response body is delimited. It also
 * filters hop-by-hop headers when a head is passed on, and tracks a body's end as its bytes go by.
 * request_framing and HttpResponseHead::framing share framing_of, and every header lookup goes
 * through list_of. A BodyReader is built from a BodyFraming; its caller feeds bytes to take, or
 * moves opaque data elsewhere and reports it with skip, until done says the body is complete.
 */
#include "proxy/detail/message.hpp"

#include "proxy/text.hpp"

#include <algorithm>
#include <array>

namespace lanternquill::proxy {
namespace {

// Bounds the characters counted on one chunk size line, hex digits (leading zeros included) and
// extension alike; a longer line breaks the reader.
constexpr std::size_t chunk_line_limit = 4096;
// line_ is not reset between trailer lines, so this bounds all trailer bytes of one body together,
// not each line.
constexpr std::size_t trailer_limit = 65536;
// Sixteen significant hex digits fill 64 bits, so left_ * 16 + digit in take cannot overflow;
// leading zeros are not counted as digits.
constexpr unsigned chunk_size_digits = 16;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Without the blanks (SP, HTAB) around it.
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The elements of every header named `name`: the values split at commas, without blanks,
// empty elements left out.
std::vector<std::string_view> list_of(const HeaderList& headers, std::string_view name, bool& present) {
  std::vector<std::string_view> elements;
  present = false;
  for (const auto& [key, value] : headers) {
    if (!ascii_iequals(key, name)) {
      continue;
    }
    present = true;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trim_blanks(rest.substr(0, comma));
      if (!element.empty()) {
        elements.push_back(element);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return elements;
}

// What Transfer-Encoding says: absent, the chunked coding last (and once), another coding last
// (or none), or "chunked" more than once.
enum class Coding { absent, chunked, other, invalid };

// "gzip, chunked" gives chunked, "chunked, gzip" gives other, "chunked, chunked" gives invalid,
// and a present but empty header gives other, since its list has no last element.
Coding transfer_coding(const HeaderList& headers) {
  bool present = false;
  const auto codings = list_of(headers, "transfer-encoding", present);
  if (!present) {
    return Coding::absent;
  }
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](std::string_view coding) { return ascii_iequals(coding, "chunked"); });
  if (chunked > 1) {
    return Coding::invalid;
  }
  if (!codings.empty() && ascii_iequals(codings.back(), "chunked")) {
    return Coding::chunked;
  }
  return Coding::other;
}

// The Content-Length: absent (an empty optional inside), a number, or nothing when a value is no
// number or the values differ.
std::optional<std::optional<std::uint64_t>> content_length(const HeaderList& headers) {
  bool present = false;
  const auto values = list_of(headers, "content-length", present);
  if (!present) {
    return std::optional<std::uint64_t>();
  }
  // A header present with no element, such as "Content-Length:", is invalid rather than absent.
  if (values.empty()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> length;
  for (std::string_view value : values) {
    std::uint64_t number = 0;
    for (char c : value) {
      // The check comes before the multiply: a number of at most 2^62 / 10, times ten plus a
      // digit, stays below 2^63. Signs and any other non-digit are rejected.
      if (!is_digit(c) || number > (std::uint64_t{1} << 62) / 10) {
        return std::nullopt;  // no number, or one far beyond any real body
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Repeated equal values, as in "5, 5" or two headers of 5, are one length; any two that differ
    // are invalid.
    if (length && *length != number) {
      return std::nullopt;
    }
    length = number;
  }
  return length;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Used on chunk extensions, where a tab passes but a bare LF, any other byte below 0x20, or DEL
// breaks the reader.
bool is_control(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// The framing the headers give. A request must be framed by them; a response that is not (no
// framing header, or a transfer coding other than chunked last) runs until the origin closes.
std::optional<BodyFraming> framing_of(const HeaderList& headers, bool response) {
  // Transfer-Encoding is looked at first, so a Content-Length beside it never frames the body.
  switch (transfer_coding(headers)) {
    case Coding::chunked:
      return BodyFraming{BodyFraming::chunked, 0};
    case Coding::other:
      if (response) {
        return BodyFraming{BodyFraming::until_close, 0};
      }
      return std::nullopt;
    case Coding::invalid:
      return std::nullopt;
    case Coding::absent:
      break;
  }
  const auto length = content_length(headers);
  if (!length) {
    return std::nullopt;
  }
  // Neither header: a request has no body, a response runs to close. A Content-Length of 0 still
  // comes out as length framing of size 0, which a BodyReader reports as done at once.
  if (!*length) {
    return BodyFraming{response ? BodyFraming::until_close : BodyFraming::none, 0};
  }
  return BodyFraming{BodyFraming::length, **length};
}

}  // namespace

std::optional<BodyFraming> request_framing(const HeaderList& headers) { return framing_of(headers, false); }

// coded_ is set for any Transfer-Encoding header, even one framing_of rejects, and then
// Content-Length is dropped on forwarding. Connection options are lowercased to match the
// lowercased name in dropped.
HopByHop::HopByHop(const HeaderList& headers) : coded_(transfer_coding(headers) != Coding::absent) {
  bool present = false;
  for (std::string_view option : list_of(headers, "connection", present)) {
    named_.push_back(ascii_lower(option));
  }
}

bool HopByHop::dropped(std::string_view name) const {
  static constexpr std::array<std::string_view, 7> always = {
      "connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "upgrade"};
  static constexpr std::array<std::string_view, 3> kept = {"content-length", "transfer-encoding", "host"};
  const std::string lower = ascii_lower(name);
  // The order matters: the always list wins, then the Content-Length rule, then kept, so a
  // Connection header naming host or transfer-encoding cannot remove them.
  if (std::find(always.begin(), always.end(), lower) != always.end()) {
    return true;
  }
  if (lower == "content-length" && coded_) {
    return true;  // the transfer coding frames the body
  }
  if (std::find(kept.begin(), kept.end(), lower) != kept.end()) {
    return false;
  }
  return std::find(named_.begin(), named_.end(), lower) != named_.end();
}

std::optional<HttpResponseHead> HttpResponseHead::parse(std::string_view bytes) {
  constexpr std::string_view end = "\r\n\r\n";
  // Requiring the final CRLF CRLF guarantees the loop meets an empty line before find can return
  // npos. Bytes after the first empty line are ignored.
  if (bytes.size() < end.size() || bytes.substr(bytes.size() - end.size()) != end) {
    return std::nullopt;
  }
  HttpResponseHead head;
  bool first = true;
  for (std::size_t from = 0; from < bytes.size();) {
    const std::size_t at = bytes.find("\r\n", from);
    const std::string_view line = bytes.substr(from, at - from);
    from = at + 2;
    // find already split at CRLF, so any CR, LF or NUL left inside a line is a bare one and
    // rejects the head.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    if (first) {
      // HTTP/d.d SP ddd [SP reason]
      const bool shaped = line.size() >= 12 && line.substr(0, 5) == "HTTP/" && is_digit(line[5]) && line[6] == '.' &&
                          is_digit(line[7]) && line[8] == ' ' && is_digit(line[9]) && is_digit(line[10]) &&
                          is_digit(line[11]) && (line.size() == 12 || line[12] == ' ');
      // Status codes 100 to 999 pass; a first digit of 0 is rejected. The line is kept verbatim
      // for forwarded.
      if (!shaped || line[9] == '0') {
        return std::nullopt;
      }
      head.status = static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
      head.status_line = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) {
      break;  // the empty line that ends the head
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return std::nullopt;  // no name, or a folded or colonless line
    }
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) {
      return std::nullopt;
    }
    // Only the value is trimmed; the name keeps its case as sent, and repeated headers are kept in
    // their order.
    head.headers.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return head;
}

std::optional<BodyFraming> HttpResponseHead::framing(bool to_head) const {
  // A response to HEAD, and any 204 or 304 response, has no body whatever its headers say.
  if (to_head || interim() || status == 204 || status == 304) {
    return BodyFraming{BodyFraming::none, 0};
  }
  return framing_of(headers, true);
}

std::string HttpResponseHead::forwarded() const {
  const HopByHop hop(headers);
  std::string out = status_line + "\r\n";
  for (const auto& [name, value] : headers) {
    if (!hop.dropped(name)) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
  }
  // HopByHop drops every Connection header, so a final response carries only this one; an interim
  // head gets none.
  if (!interim()) {
    out.append("Connection: close\r\n");
  }
  out.append("\r\n");
  return out;
}

BodyReader::BodyReader(BodyFraming framing) noexcept : kind_(framing.kind), left_(framing.size) {}

bool BodyReader::done() const noexcept {
  switch (kind_) {
    case BodyFraming::none:
      return true;
    case BodyFraming::length:
      return left_ == 0;
    case BodyFraming::chunked:
      return state_ == State::done;
    case BodyFraming::until_close:
      return false;
  }
  return false;
}

bool BodyReader::ends_at_close() const noexcept { return kind_ == BodyFraming::until_close || done(); }

// The rest of a length body, or a chunk's data before its CRLF, can be moved without parsing; in
// every other state nothing can.
std::uint64_t BodyReader::opaque_left() const noexcept {
  if (kind_ == BodyFraming::length || (kind_ == BodyFraming::chunked && state_ == State::data)) {
    return left_;
  }
  return 0;
}

void BodyReader::skip(std::uint64_t n) noexcept {
  // Clamped to opaque_left, so skipping past a chunk's data never consumes its CRLF; the reader
  // then expects that CR.
  left_ -= std::min(n, opaque_left());
  if (kind_ == BodyFraming::chunked && state_ == State::data && left_ == 0) {
    state_ = State::data_cr;
  }
}

// Returns how many leading bytes of `bytes` belong to the body; bytes past its end are left to the
// caller. Once broken, the reader stays broken and every later call returns nullopt.
std::optional<std::size_t> BodyReader::take(std::string_view bytes) noexcept {
  switch (kind_) {
    case BodyFraming::none:
      return 0;
    case BodyFraming::until_close:
      return bytes.size();
    case BodyFraming::length: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      left_ -= n;
      return n;
    }
    case BodyFraming::chunked:
      break;
  }
  if (state_ == State::broken) {
    return std::nullopt;
  }
  std::size_t i = 0;
  auto broken = [this]() -> std::optional<std::size_t> {
    state_ = State::broken;
    return std::nullopt;
  };
  char c = 0;
  // The byte must be `wanted`; then the reader moves on to `next`.
  auto expect = [this, &c](char wanted, State next) {
    if (c != wanted) {
      return false;
    }
    state_ = next;
    return true;
  };
  while (i < bytes.size()) {
    c = bytes[i];
    switch (state_) {
      case State::size: {
        const int digit = hex_value(c);
        if (digit >= 0) {
          // left_ is 0 on entering this state, since the previous chunk's data ran it down.
          if (digits_ > 0 || digit != 0) {
            ++digits_;
          }
          if (digits_ > chunk_size_digits || ++line_ > chunk_line_limit) {
            return broken();
          }
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          break;
        }
        // line_ is 0 only until the line's first hex digit. Trace "0\r\n\r\n": the 0 sets line_ to
        // 1 and leaves left_ at 0, CR marks the last chunk, LF leads to trailer_start, CR to
        // final_lf, and LF to done, returning 5.
        if (line_ == 0) {
          return broken();  // a size line without a size
        }
        last_chunk_ = left_ == 0;
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == ';' || is_blank(c)) {
          state_ = State::extension;
        } else {
          return broken();
        }
        break;
      }
      case State::extension:
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (is_control(c) || ++line_ > chunk_line_limit) {
          return broken();
        }
        break;
      case State::size_lf:
        if (!expect('\n', last_chunk_ ? State::trailer_start : State::data)) {
          return broken();
        }
        // Both counters start over for the next size line; trailer bytes count on from here.
        line_ = 0;
        digits_ = 0;
        break;
      case State::data: {
        // Takes as much chunk data as is present at once; `continue` skips the ++i below, since i
        // has already moved past it.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
        left_ -= n;
        i += n;
        if (left_ == 0) {
          state_ = State::data_cr;
        }
        continue;
      }
      case State::data_cr:
        if (!expect('\r', State::data_lf)) {
          return broken();
        }
        break;
      case State::data_lf:
        if (!expect('\n', State::size)) {
          return broken();
        }
        break;
      case State::trailer_start:
        if (c == '\r') {
          state_ = State::final_lf;
          break;
        }
        state_ = State::trailer;
        [[fallthrough]];
      case State::trailer:
        if (c == '\r') {
          state_ = State::trailer_lf;
        } else if (c == '\n' || c == '\0' || ++line_ > trailer_limit) {
          return broken();
        }
        break;
      case State::trailer_lf:
        if (!expect('\n', State::trailer_start)) {
          return broken();
        }
        break;
      case State::final_lf:
        if (!expect('\n', State::done)) {
          return broken();
        }
        // Stops right after the final LF, so bytes that follow are not counted as the body's.
        return i + 1;
      case State::done:
        // Reached when take is called again after the end: nothing more is consumed.
        return i;
      case State::broken:
        return std::nullopt;
    }
    ++i;
  }
  return i;
}

}  // namespace lanternquill::proxy
