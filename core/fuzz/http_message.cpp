// Fuzzes the readers of an origin's reply: the response head and the body reader that follows a
// body through its bytes, checking what must hold for every input; among it, that a body split
// over reads at any points ends where it ends when read whole.
#include "proxy/detail/message.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace lanternquill;
using proxy::BodyFraming;
using proxy::BodyReader;

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Outcome {
  std::optional<std::size_t> taken;  // nothing: the coding broke
  bool done = false;
  bool ends_at_close = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` to a reader in pieces whose sizes `cuts` chooses (1 to 8 bytes, or the whole
// remainder when `cuts` is empty).
Outcome follow(BodyFraming framing, std::string_view body, std::string_view cuts) {
  BodyReader reader(framing);
  Outcome outcome;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < body.size() && !reader.done()) {
    std::size_t piece = body.size() - at;
    if (!cuts.empty()) {
      piece = std::min<std::size_t>(piece, 1 + static_cast<std::uint8_t>(cuts[cut++ % cuts.size()]) % 8);
    }
    const auto taken = reader.take(body.substr(at, piece));
    if (!taken) {
      return outcome;
    }
    check(*taken <= piece);
    at += *taken;
    if (*taken < piece) {
      check(reader.done());  // a body ends only where all of it was taken
    }
  }
  outcome.taken = at;
  outcome.done = reader.done();
  outcome.ends_at_close = reader.ends_at_close();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) {
    return 0;
  }
  // The first byte picks the reads' sizes and the framing when there is no head to give one.
  const auto choice = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);

  std::optional<BodyFraming> framing;
  std::string_view body = input;
  const std::size_t end = input.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    const std::string_view head_bytes = input.substr(0, end + 4);
    body = input.substr(end + 4);
    if (auto head = proxy::HttpResponseHead::parse(head_bytes)) {
      check(head->status >= 100 && head->status <= 999);
      const std::string forwarded = head->forwarded();
      check(forwarded.size() >= 4 && forwarded.compare(forwarded.size() - 4, 4, "\r\n\r\n") == 0);
      check(forwarded.compare(0, head->status_line.size(), head->status_line) == 0);
      if (!head->interim()) {
        check(forwarded.find("\r\nConnection: close\r\n") != std::string::npos);
      }
      // The client must read the forwarded head as the proxy read the origin's.
      const auto again = proxy::HttpResponseHead::parse(forwarded);
      check(again.has_value() && again->status == head->status);
      if (const auto to_head = head->framing(true)) {
        check(to_head->kind == BodyFraming::none);
      }
      framing = head->framing(false);
    }
    (void)proxy::request_framing(proxy::HeaderList{{"Transfer-Encoding", std::string(head_bytes.substr(0, 32))}});
  }
  if (!framing) {
    framing = BodyFraming{static_cast<BodyFraming::Kind>(choice % 4), choice};
  }

  const Outcome whole = follow(*framing, body, {});
  const Outcome split = follow(*framing, body, input.substr(0, 16));
  check(whole == split);
  return 0;
}
