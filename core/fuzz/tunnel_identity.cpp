// Fuzzes the tunnel's readers of what the relay delivers: its JSON replies (refused past the
// nesting bound, or a value that writes and reads back to itself) and the certificate, chain and
// key texts an acceptor is made from (either an acceptor or one of the two error texts). The
// input's first NUL byte, if any, parts the certificate text from the key text.
#include "state/json.hpp"
#include "tunnel/detail/identity.hpp"
#include "tunnel/detail/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace lanternquill;

namespace {

int depth_of(const tunnel::detail::ordered_json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) {
      deepest = std::max(deepest, depth_of(item));
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto value = tunnel::detail::read_json(bytes)) {
    if (depth_of(*value) > state::max_json_depth) {
      std::abort();
    }
    const auto again = tunnel::detail::read_json(value->dump());
    if (!again || *again != *value) {
      std::abort();
    }
  }

  const auto cut = bytes.find('\0');
  tunnel::Identity identity;
  identity.certificate = std::string(bytes.substr(0, cut));
  identity.key = cut == std::string_view::npos ? identity.certificate : std::string(bytes.substr(cut + 1));
  const auto acceptor = identity.acceptor();
  if (!acceptor) {
    const std::string text = acceptor.error().message();
    if (!text.starts_with("bad tunnel certificate: ") && !text.starts_with("bad tunnel key: ")) {
      std::abort();
    }
  }
  return 0;
}
