// Fuzzes the front door's ClientHello reader with whatever a remote client could send first.
// Checked for every input: a host name is printable ASCII; the answer for a prefix that is
// decided stays the answer for every longer input, and a longer input that still needs more
// means every prefix needs more too.
#include "tunnel/client_hello.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using lanternquill::testing::ClientHelloScan;
using lanternquill::testing::scan_client_hello;

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

bool same(const ClientHelloScan& a, const ClientHelloScan& b) {
  return a.kind == b.kind && a.server_name == b.server_name && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ClientHelloScan whole = scan_client_hello(bytes);
  for (const char c : whole.server_name) {
    check(c > 0x20 && c < 0x7F);
  }
  check(whole.kind != ClientHelloScan::Kind::refused || !whole.reason.empty());
  // Every prefix of a short input, a few of a long one.
  const std::size_t step = size <= 600 ? 1 : size / 97 + 1;
  for (std::size_t n = 0; n < size; n += step) {
    const ClientHelloScan part = scan_client_hello(bytes.substr(0, n));
    if (part.kind != ClientHelloScan::Kind::need_more) {
      check(same(part, whole));
    } else {
      check(part.server_name.empty() && part.reason.empty());
    }
  }
  return 0;
}
