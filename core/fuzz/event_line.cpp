// Fuzzes the decision-log line reader: any bytes either reject or give an event whose written
// form reads back to the same event and is written again byte for byte. Also writes the raw
// bytes as texts, which must always give a readable line.
#include "state/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace lanternquill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (const Result<Event> event = state::parse_event(line)) {
    const std::string written = state::event_json(*event);
    const Result<Event> again = state::parse_event(written);
    if (!again || *again != *event || state::event_json(*again) != written) {
      std::abort();
    }
  }

  const Event raw{Event::PhoneSeen{std::string(line), std::string(line)}};
  if (!state::parse_event(state::event_json(raw))) {
    std::abort();
  }
  return 0;
}
