// The texts for people that the state's records give: the routing warnings' sentences.
#include "state/state.hpp"

#include <type_traits>
#include <variant>

namespace lanternquill::state {

// Each "{}" in turn takes the next value, and the text between placeholders is copied as is. Once
// the values run out the rest of the pattern, placeholders included, is kept literally, and extra
// values are dropped: fill("{} over {}", {"A"}) gives "A over {}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  auto next = values.begin();
  std::size_t from = 0;
  for (std::size_t at = pattern.find("{}"); at != std::string_view::npos && next != values.end();
       at = pattern.find("{}", from)) {
    text.append(pattern.substr(from, at - from)).append(*next++);
    from = at + 2;
  }
  return text.append(pattern.substr(from));
}

// The visitor picks the sentence by the alternative held in the warning's value; every alternative
// besides PhoneIsPrimary and PhoneAboveNetwork takes the last branch, which reads its
// phone_service and name.
std::string warning_text(const Warning& warning) {
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Warning::PhoneIsPrimary>) {
          return fill("All traffic of this Mac goes through {}, not only the proxies. Move iPhone services below "
                      "Wi-Fi and Ethernet.",
                      {kind.name});
        } else if constexpr (std::is_same_v<Kind, Warning::PhoneAboveNetwork>) {
          return fill("{} is above {} in the network service order, so macOS can send all traffic through an iPhone.",
                      {kind.phone_service, kind.network});
        } else {
          return fill("macOS keeps {} off while Wi-Fi works (\"Disable unless needed\"), so {} has no proxy link. "
                      "Fix turns that off; it asks for an administrator password.",
                      {kind.phone_service, kind.name});
        }
      },
      warning.value);
}

}  // namespace lanternquill::state
