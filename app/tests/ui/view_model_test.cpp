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

constexpr std::string_view relay = "relay.example.net";

MainViewContent draw(const Snapshot& snapshot, const std::optional<std::string>& copied = std::nullopt) {
  return main_view_content(snapshot, std::nullopt, copied, {}, relay);
}

TEST(Header, SummaryCountsPhonesAndReadyOnes) {
  struct Case {
    std::vector<PhoneStatus> statuses;
    std::size_t detected;
    std::string summary;
  };
  const Case cases[] = {
      {{}, 0, "No iPhone yet"},
      {{}, 2, "No iPhone yet"},
      {{PhoneStatus::ready}, 0, "1 iPhone \u00B7 1 ready"},
      {{PhoneStatus::unplugged}, 1, "1 iPhone \u00B7 0 ready"},
      {{PhoneStatus::connecting, PhoneStatus::hotspotOff}, 0, "2 iPhones \u00B7 0 ready"},
      {{PhoneStatus::ready, PhoneStatus::macLocked, PhoneStatus::ready}, 3, "3 iPhones \u00B7 2 ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    Snapshot snapshot;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      snapshot.phones.push_back(phone("u" + std::to_string(i), "P", static_cast<std::uint16_t>(7701 + i), c.statuses[i]));
    }
    for (std::size_t i = 0; i < c.detected; ++i) {
      snapshot.detected.push_back(detected_link("d" + std::to_string(i)));
    }
    const auto view = draw(snapshot);
    EXPECT_EQ(view.header.summary, c.summary);
    EXPECT_EQ(view.header.title, "LanternQuill");
  }
}

TEST(Header, RemoteAccessStatusLineFollowsTheSwitchAndTheTunnel) {
  struct Case {
    bool on;
    TunnelStatus tunnel;
    std::string line;
    ColorRole color;
  };
  const Case cases[] = {
      {false, {TunnelStatus::Off{}}, "Use from other computers", ColorRole::secondary},
      {false, {TunnelStatus::Online{"relay.example.net"}}, "Use from other computers", ColorRole::secondary},
      {false, {TunnelStatus::Failed{"refused"}}, "Use from other computers", ColorRole::secondary},
      {true, {TunnelStatus::Off{}}, "Connecting\u2026", ColorRole::secondary},
      {true, {TunnelStatus::Provisioning{}}, "Getting a certificate\u2026", ColorRole::secondary},
      {true, {TunnelStatus::Connecting{}}, "Connecting\u2026", ColorRole::secondary},
      {true, {TunnelStatus::Online{"relay.example.net"}}, "Online", ColorRole::secondary},
      {true, {TunnelStatus::Failed{"the relay refused the token"}}, "Retrying: the relay refused the token",
       ColorRole::orange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Snapshot snapshot;
    snapshot.tunnelOn = c.on;
    snapshot.tunnel = c.tunnel;
    const auto header = draw(snapshot).header;
    EXPECT_EQ(header.remote_label, "Remote access");
    EXPECT_EQ(header.tunnel_on, c.on);
    EXPECT_EQ(header.remote_status, c.line);
    EXPECT_EQ(header.remote_status_color, c.color);
  }
}

TEST(PhoneCard, StatusTextDotAndForgetByStatus) {
  struct Case {
    PhoneStatus status;
    std::optional<std::string> ipv4;
    std::string text;
    ColorRole dot;
    bool forget;
  };
  const Case cases[] = {
      {PhoneStatus::ready, "172.20.10.2", "Ready \u00B7 172.20.10.2", ColorRole::green, false},
      {PhoneStatus::ready, std::nullopt, "Ready \u00B7 ", ColorRole::green, false},
      {PhoneStatus::connecting, std::nullopt, "Connecting\u2026", ColorRole::yellow, true},
      {PhoneStatus::macLocked, std::nullopt, "Unlock this Mac once", ColorRole::orange, true},
      {PhoneStatus::screenCapture, std::nullopt, "Paused: screen capture", ColorRole::yellow, true},
      {PhoneStatus::hotspotOff, std::nullopt, "Turn on Personal Hotspot", ColorRole::orange, true},
      {PhoneStatus::unplugged, std::nullopt, "Unplugged", ColorRole::grey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Snapshot snapshot;
    snapshot.phones = {phone("00008101-A", "Anna's iPhone", 7701, c.status)};
    snapshot.phones[0].ipv4 = c.ipv4;
    const auto view = draw(snapshot);
    ASSERT_EQ(view.phones.size(), 1U);
    const auto& card = view.phones[0];
    EXPECT_EQ(card.name, "Anna's iPhone");
    EXPECT_EQ(card.status, c.text);
    EXPECT_EQ(card.dot, c.dot);
    EXPECT_EQ(card.forget_id, c.forget ? std::optional<std::string>("forget-00008101-A") : std::nullopt);
    EXPECT_EQ(card.forget_text, c.forget ? "Forget" : "");
  }
}

TEST(PhoneCard, LocalRowsCopyTheirUrlsAndTheErrorStaysOnItsCard) {
  Snapshot snapshot;
  snapshot.phones = {phone("a", "A", 7701, PhoneStatus::ready), phone("b", "B", 7702, PhoneStatus::unplugged)};
  snapshot.phones[1].error = "Address already in use (os error 98)";
  const auto view = draw(snapshot, "http://127.0.0.1:7702");
  ASSERT_EQ(view.phones.size(), 2U);
  const auto& first = view.phones[0];
  EXPECT_EQ(first.http, (CopyRow{"copy-http://127.0.0.1:7701", "HTTP", "http://127.0.0.1:7701",
                                 "http://127.0.0.1:7701", false}));
  EXPECT_EQ(first.socks, (CopyRow{"copy-socks5h://127.0.0.1:7701", "SOCKS5", "socks5h://127.0.0.1:7701",
                                  "socks5h://127.0.0.1:7701", false}));
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_FALSE(first.remote) << "remote access is off";
  EXPECT_TRUE(view.phones[1].http.copied) << "the copied value's row shows the check mark";
  EXPECT_FALSE(view.phones[1].socks.copied);
  EXPECT_EQ(view.phones[1].error, "Address already in use (os error 98)");
  EXPECT_FALSE(view.setup);
}

TEST(PhoneCard, RemoteRowShowsTheMaskedAddressOrWhatItWaitsFor) {
  const std::string url = "https://lanternquill:abcdefghijklmnopqrstuvwx@route1234567890ab.relay.example.net";
  const std::string masked = "https://lanternquill:\u2022\u2022\u2022\u2022@route1234567890ab.relay.example.net";
  struct Case {
    const char* name;
    bool on;
    TunnelStatus tunnel;
    std::optional<std::string> tunnel_url;
    std::optional<std::string> copied;
    std::optional<RemoteRow> row;
  };
  const Case cases[] = {
      {"remote access off", false, {TunnelStatus::Online{"relay.example.net"}}, url, std::nullopt, std::nullopt},
      {"online", true, {TunnelStatus::Online{"relay.example.net"}}, url, std::nullopt,
       RemoteRow{CopyRow{"copy-" + url, "Remote", masked, url, false}, "Remote", ""}},
      {"online and copied", true, {TunnelStatus::Online{"relay.example.net"}}, url, url,
       RemoteRow{CopyRow{"copy-" + url, "Remote", masked, url, true}, "Remote", ""}},
      {"provisioning", true, {TunnelStatus::Provisioning{}}, std::nullopt, std::nullopt,
       RemoteRow{std::nullopt, "Remote", "First start: getting a certificate, can take a few minutes"}},
      {"off while switched on", true, {TunnelStatus::Off{}}, std::nullopt, std::nullopt,
       RemoteRow{std::nullopt, "Remote", "Connecting to relay.example.net"}},
      {"connecting", true, {TunnelStatus::Connecting{}}, std::nullopt, std::nullopt,
       RemoteRow{std::nullopt, "Remote", "Connecting to relay.example.net"}},
      {"failed", true, {TunnelStatus::Failed{"timed out"}}, std::nullopt, std::nullopt,
       RemoteRow{std::nullopt, "Remote", "Connecting to relay.example.net"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snapshot;
    snapshot.tunnelOn = c.on;
    snapshot.tunnel = c.tunnel;
    snapshot.phones = {phone("a", "A", 7701, PhoneStatus::ready)};
    snapshot.phones[0].tunnelURL = c.tunnel_url;
    EXPECT_EQ(draw(snapshot, c.copied).phones.at(0).remote, c.row);
  }
}

TEST(OneLine, EachRunOfLineBreaksBecomesOneSpace) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"Anna's iPhone", "Anna's iPhone"},
      {"Hannah's\niPhone", "Hannah's iPhone"},
      {"two\r\nlines", "two lines"},
      {"tab\tand\n\n\nthree", "tab and three"},
      {"\u2028separated\u2029paragraphs\u0085end", " separated paragraphs end"},
      {"bell\a and delete\x7F", "bell  and delete "},
      {"caf\u00E9 \u00A0 \U0001F4F1", "caf\u00E9 \u00A0 \U0001F4F1"},  // other text, other spaces: as they are
      {"bad \xFF byte", "bad \xFF byte"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(one_line(c.text), c.line);
  }
}

// Free texts from outside reach the view on one line: names, the failure in the header, the
// relay host, the service names in the banners.
TEST(OneLine, FreeTextsAreShownOnOneLine) {
  Snapshot snapshot;
  auto entry = phone("U1", "Work\nphone", 7701, PhoneStatus::unplugged);
  snapshot.phones.push_back(entry);
  snapshot.warnings.push_back(above("iPhone\nUSB", "Wi-Fi"));
  snapshot.tunnelOn = true;
  snapshot.tunnel = TunnelStatus{TunnelStatus::Failed{"refused\nby the relay"}};
  const auto view = main_view_content(snapshot, std::nullopt, std::nullopt, {}, "relay\nhost");
  ASSERT_EQ(view.phones.size(), 1U);
  EXPECT_EQ(view.phones[0].name, "Work phone");
  EXPECT_EQ(view.header.remote_status, "Retrying: refused by the relay");
  ASSERT_TRUE(view.phones[0].remote);
  EXPECT_EQ(view.phones[0].remote->waiting, "Connecting to relay host");
  ASSERT_EQ(view.banners.size(), 1U);
  EXPECT_TRUE(view.banners[0].text.starts_with("iPhone USB is above Wi-Fi")) << view.banners[0].text;
}

TEST(MaskRemoteUrl, HidesOnlyThePasswordOfTheExpectedShape) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  const Case cases[] = {
      {"https://lanternquill:pw@r.relay.example.net", "https://lanternquill:" + bullets + "@r.relay.example.net"},
      {"https://lanternquill:@host", "https://lanternquill:" + bullets + "@host"},  // "@" right after the user
      {"https://someone:pw@host", "https://someone:pw@host"},                      // no "lanternquill:"
      {"https://lanternquill:pw.host", "https://lanternquill:pw.host"},            // no "@"
      {"https://x@lanternquill:pw@host", "https://x@lanternquill:pw@host"},        // the first "@" comes too early
      {"https://lanternquill:p@w@host", "https://lanternquill:" + bullets + "@w@host"},  // several: the first
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_remote_url(c.url), c.shown);
  }
}

TEST(PhoneList, NoteOnDetectedPhonesClosesTheList) {
  struct Case {
    std::size_t detected;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1, "Another iPhone is plugged in with Personal Hotspot off."},
      {2, "2 more iPhones are plugged in with Personal Hotspot off."},
      {3, "3 more iPhones are plugged in with Personal Hotspot off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detected);
    Snapshot snapshot;
    snapshot.phones = {phone("a", "A", 7701, PhoneStatus::ready)};
    for (std::size_t i = 0; i < c.detected; ++i) {
      snapshot.detected.push_back(detected_link("d" + std::to_string(i)));
    }
    EXPECT_EQ(draw(snapshot).detected_note, c.note);
  }
}

TEST(SetupPanel, StandsInForTheListWhileNoPhoneIsKnown) {
  Snapshot waiting;
  const auto view = draw(waiting);
  EXPECT_TRUE(view.phones.empty());
  EXPECT_EQ(view.detected_note, std::nullopt);
  ASSERT_TRUE(view.setup);
  EXPECT_EQ(view.setup->title, "Set up an iPhone");
  EXPECT_EQ(view.setup->intro,
            "Each iPhone becomes its own proxy with its own mobile IP. Only apps you point at it use its data.");
  EXPECT_EQ(view.setup->steps, (std::array<SetupStep, 3>{{
                                   {1, "On the iPhone, open Settings > Personal Hotspot and turn on Allow Others to "
                                       "Join."},
                                   {2, "Plug the iPhone into this Mac with a USB cable."},
                                   {3, "If the iPhone asks, tap Trust and enter its passcode."},
                               }}));
  EXPECT_EQ(view.setup->step_disc, ColorRole::control);
  EXPECT_EQ(view.setup->waiting, (WaitingRow{WaitingRow::Mark::spinner, ColorRole::secondary, "Waiting for an iPhone"}));

  Snapshot found;
  found.detected = {detected_link("x"), detected_link("y")};
  EXPECT_EQ(draw(found).setup->waiting,
            (WaitingRow{WaitingRow::Mark::info, ColorRole::orange,
                        "iPhone found on USB. Turn on Personal Hotspot to finish."}))
      << "the number of detected links is not shown there";
}

TEST(MainViewContent, BannersMessageAndFooter) {
  Snapshot snapshot;
  snapshot.warnings = {primary("iPhone USB"), above("iPhone USB", "Ethernet")};
  const auto plain = main_view_content(snapshot, std::nullopt, std::nullopt, {}, relay);
  EXPECT_EQ(plain.banners, (std::vector<Banner>{{0, state::warning_text(snapshot.warnings[0])},
                                                {1, state::warning_text(snapshot.warnings[1])}}));
  EXPECT_EQ(plain.message, std::nullopt);
  EXPECT_EQ(plain.footer, (Footer{false, "Install lanternquill command", "Open at login", false}));

  const auto set = main_view_content(snapshot, "Nothing to fix.", std::nullopt,
                                     {.cli_installed = true, .open_at_login = true}, relay);
  EXPECT_EQ(set.message, "Nothing to fix.");
  EXPECT_EQ(set.footer, (Footer{true, "lanternquill command installed", "Open at login", true}));
  EXPECT_NE(plain, set) << "a changed field makes the views differ";
}

}  // namespace
}  // namespace lanternquill::ui
