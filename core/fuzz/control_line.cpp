// Fuzzes the control-request reader end to end: the client's bytes arrive in reads of a size
// chosen by the first input byte, are framed into one request line and judged. The line is
// always a prefix of what was sent, ends at its first LF, and every verdict has a reply that is
// valid JSON (or none at all).
#include "runtime/utf8.hpp"
#include "engine/detail/control.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace lanternquill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t step = data[0] % 64U + 1;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  engine::RequestLineReader reader;
  for (std::size_t at = 0; !reader.complete() && at < sent.size(); at += step) {
    reader.feed(sent.substr(at, step));
  }
  if (!reader.complete()) {
    reader.finish();
  }
  const std::string& line = reader.line();
  if (!reader.too_long()) {
    const auto end = line.find('\n');
    if (sent.substr(0, line.size()) != line || (end != std::string::npos && end + 1 != line.size()) ||
        (end == std::string::npos && line.size() != sent.size())) {
      std::abort();
    }
  }

  const auto verdict = engine::read_request(reader);
  ControlResponse reply;
  switch (verdict.kind) {
    case engine::RequestVerdict::no_reply:
      return 0;
    case engine::RequestVerdict::unknown:
      reply.error = std::string(engine::unknown_request_text);
      break;
    case engine::RequestVerdict::request:
      if (!verdict.value || !utf8::valid(line)) {
        std::abort();
      }
      if (const auto* forget = std::get_if<ControlRequest::Forget>(&verdict.value->value)) {
        reply.error = "no phone " + forget->udid;
      } else {
        reply.events = std::vector<std::string>{line};
      }
      break;
  }
  if (!nlohmann::json::accept(state::response_json(reply))) {
    std::abort();
  }
  return 0;
}
