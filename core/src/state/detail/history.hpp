// What the decision history says about phones: every udid ever seen, in first-seen order, with
// its latest name and whether its latest decision keeps it present. Internal to the state module.
#pragma once

#include "state/model.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::state {

struct History {
  struct Phone {
    std::string udid;
    std::string name;  // of its latest phoneSeen
    bool present = false;
  };

  std::vector<Phone> phones;  // position i holds port first_port + i

  static History of(const std::vector<Event>& events);

  /// The present phone with this udid (compared byte for byte), or null.
  [[nodiscard]] const Phone* present(std::string_view udid) const;
};

}  // namespace lanternquill::state
