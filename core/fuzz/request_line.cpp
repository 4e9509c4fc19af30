// Fuzzes the control-request line reader: any bytes either reject or give a request, without
// a crash, a leak or undefined behaviour. Also writes the raw bytes as a reply's texts, which
// must always give valid JSON.
#include "state/json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace lanternquill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  static_cast<void>(state::parse_request(line));

  ControlResponse reply;
  reply.message = std::string(line);
  reply.events = std::vector<std::string>{std::string(line)};
  if (!nlohmann::json::accept(state::response_json(reply))) {
    std::abort();
  }
  return 0;
}
