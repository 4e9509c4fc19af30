// Fuzzes the request head parser, the header lookup, the destination rewrite and the small
// text readers beside them, checking what must hold for every input.
#include "runtime/utf8.hpp"
#include "proxy/detail/address.hpp"
#include "proxy/detail/head.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace lanternquill;

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// An empty tail always matches, and the size test comes first so that substr never starts past the
// end of text.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parser returns the unparsed bytes after the head as rest, so rest must be a suffix of the
  // input, and header values must already be trimmed.
  if (auto head = proxy::HttpHead::parse(input)) {
    check(ends_with(input, head->rest));
    check(utf8::valid(head->method) && utf8::valid(head->target));
    for (const auto& [name, value] : head->headers) {
      check(name.find(':') == std::string::npos);
      check(utf8::trim_white_space(value) == value);
    }
    (void)head->header("proxy-authorization");
    // A plain request is rewritten into first_bytes that still end with rest and carry a closing
    // Connection header. A CONNECT request forwards exactly rest.
    if (auto destination = head->destination()) {
      check(ends_with(destination->first_bytes, head->rest));
      if (!destination->connect) {
        check(!destination->host.empty());
        check(destination->first_bytes.find("Connection: close\r\n\r\n") != std::string::npos);
      } else {
        check(destination->first_bytes == head->rest);
      }
    }
  }

  (void)proxy::split_host_port(input, 443);
  // Any port parsed from the input implies the input was not empty.
  if (auto port = proxy::parse_port(input)) {
    check(!input.empty());
  }
  (void)proxy::split_header_line(input);
  // lossy must always yield valid UTF-8 and must leave input that is already valid unchanged.
  check(utf8::valid(utf8::lossy(input)));
  if (utf8::valid(input)) {
    check(utf8::lossy(input) == input);
  }

  // Every literal reads back from its own text form.
  if (auto address = proxy::IpAddress::parse(input)) {
    auto again = proxy::IpAddress::parse(address->to_string());
    check(again && *again == *address);
    (void)proxy::is_private(*address);
  }
  return 0;
}
