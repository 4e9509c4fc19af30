/*
 * Tests the tray menu built from a snapshot: a disabled summary, one disabled line per warning in
 * snapshot order, then Open and Quit. Only phones are counted in the summary, never detected
 * links, and each warning label is warning_prefix followed by the state's warning text.
 */
#include "ui/view_model.hpp"
#include "state/state.hpp"
#include "ui/snapshots.hpp"

#include <gtest/gtest.h>

namespace lanternquill::ui {
namespace {

using testing::above;
using testing::detected_link;
using testing::phone;
using testing::primary;

TEST(WarningText, PrefixIsTheTextPresentationWarningSignAndASpace) {
  // Compared byte for byte, so the exact encoding of the prefix, including its trailing space, is
  // fixed.
  EXPECT_EQ(warning_prefix, "\xE2\x9A\xA0\xEF\xB8\x8E ");
}

std::vector<std::string> labels(const std::vector<TrayMenuItem>& items) {
  // Flattens each item into one comparable line, "id | label | enabled" or "disabled", with "|
  // marked" added only for marked items.
  std::vector<std::string> texts;
  for (const auto& item : items) {
    texts.push_back(item.id + " | " + item.label + (item.enabled ? " | enabled" : " | disabled") +
                    (item.marked ? " | marked" : ""));
  }
  return texts;
}

TEST(TrayMenu, SummaryWarningsOpenAndQuit) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::vector<std::string> items;
  };
  Snapshot none;
  Snapshot one_of_two;
  // One ready and one unplugged phone: only ready phones count as ready, giving "1 of 2".
  one_of_two.phones = {phone("a", "A", 7701, PhoneStatus::ready), phone("b", "B", 7702, PhoneStatus::unplugged)};
  Snapshot one_of_one;
  one_of_one.phones = {phone("a", "A", 7701, PhoneStatus::ready)};
  Snapshot detected_only;
  detected_only.detected = {detected_link("x")};
  Snapshot detected_beside;
  // hotspotOff does not count as ready, and the two detected links add nothing, giving "0 of 1".
  detected_beside.phones = {phone("a", "A", 7701, PhoneStatus::hotspotOff)};
  detected_beside.detected = {detected_link("x"), detected_link("y")};
  Snapshot warned;
  // Warning items are numbered from 0 in the order they appear in the snapshot.
  warned.warnings = {primary("iPhone USB"), above("iPhone USB", "Wi-Fi")};

  const Case cases[] = {
      {"no phone", none,
       {"summary | No iPhone yet | disabled", "open | Open LanternQuill | enabled",
        "quit | Quit LanternQuill | enabled"}},
      {"one of two ready", one_of_two,
       {"summary | 1 of 2 iPhones ready | disabled", "open | Open LanternQuill | enabled",
        "quit | Quit LanternQuill | enabled"}},
      {"the word stays plural", one_of_one,
       {"summary | 1 of 1 iPhones ready | disabled", "open | Open LanternQuill | enabled",
        "quit | Quit LanternQuill | enabled"}},
      {"detected links are not phones", detected_only,
       {"summary | No iPhone yet | disabled", "open | Open LanternQuill | enabled",
        "quit | Quit LanternQuill | enabled"}},
      {"detected links are not counted", detected_beside,
       {"summary | 0 of 1 iPhones ready | disabled", "open | Open LanternQuill | enabled",
        "quit | Quit LanternQuill | enabled"}},
      {"two warnings, in order", warned,
       {"summary | No iPhone yet | disabled",
        "warning-0 | \u26A0\uFE0E " + state::warning_text(primary("iPhone USB")) + " | disabled",
        "warning-1 | \u26A0\uFE0E " + state::warning_text(above("iPhone USB", "Wi-Fi")) + " | disabled",
        "open | Open LanternQuill | enabled", "quit | Quit LanternQuill | enabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(tray_menu(c.snapshot)), c.items);
  }
}

}  // namespace
}  // namespace lanternquill::ui
