// The main view as a plain value: everything the window shows, computed from the engine's status
// snapshot and the view's own state by one pure function, so the drawing code only binds to it
// and compares one value with the last to find what changed. Also the tray menu; the warning
// texts that the tray and the view's banners show are the state's (`state::warning_text`).
#pragma once

#include "state/model.hpp"
#include "ui/palette.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::ui {

/// One item of the tray's menu.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = false;
  bool marked = false;  // a check mark beside the label; never set

  bool operator==(const TrayMenuItem&) const = default;
};

/// What stands before a warning's text in the tray menu: U+26A0 WARNING SIGN, U+FE0E VARIATION
/// SELECTOR-15 (text presentation) and a space.
inline constexpr std::string_view warning_prefix = "\u26A0\uFE0E ";

/// The tray's menu: the summary, one item per warning ("warning-0", ...), "open" and "quit".
std::vector<TrayMenuItem> tray_menu(const Snapshot& snapshot);

/// A remote proxy URL with its password replaced by four bullets: everything up to and including
/// "lanternquill:", "••••", then everything from the first "@". A URL without that shape is
/// given whole.
std::string mask_remote_url(std::string_view url);

/// `text` as one line: each run of control characters and line or paragraph separators (a
/// "\n", "\r\n", a tab, U+2028, ...) becomes one space. Names and other free texts come from
/// outside and are shown on one line.
std::string one_line(std::string_view text);

/// The ids of the view's fixed elements.
namespace element {
inline constexpr std::string_view phones = "phones";
inline constexpr std::string_view tunnel_switch = "tunnel-switch";
inline constexpr std::string_view login_switch = "login-switch";
inline constexpr std::string_view install_cli = "install-cli";
/// A banner's Fix button is "fix" paired with the banner's position.
inline constexpr std::string_view fix = "fix";
}  // namespace element

/// The header: the title and summary on the left, the remote-access switch and its status line
/// on the right.
struct Header {
  std::string title;
  std::string summary;
  std::string remote_label;
  bool tunnel_on = false;  // the switch as drawn; a click asks for the opposite
  std::string remote_status;
  ColorRole remote_status_color = ColorRole::secondary;

  bool operator==(const Header&) const = default;
};

/// One routing warning with its Fix button (id: "fix" with `position`).
struct Banner {
  std::size_t position = 0;
  std::string text;

  bool operator==(const Banner&) const = default;
};

/// A labelled value with a copy button.
struct CopyRow {
  std::string id;  // "copy-" and the copy value
  std::string label;
  std::string shown;    // the text in the row; shortened in the middle when it does not fit
  std::string value;    // what the button copies
  bool copied = false;  // the green check mark in place of the copy icon

  bool operator==(const CopyRow&) const = default;
};

/// The "Remote" row of a phone card: the address once the relay publishes the phone, else a
/// spinner beside what is being waited for.
struct RemoteRow {
  std::optional<CopyRow> address;
  std::string label;    // "Remote", beside the spinner
  std::string waiting;  // empty when there is an address

  bool operator==(const RemoteRow&) const = default;
};

/// One known phone.
struct PhoneCard {
  std::string udid;
  std::string name;
  ColorRole dot = ColorRole::grey;
  std::string status;
  std::optional<std::string> forget_id;  // "forget-" and the udid; absent for a ready phone
  std::string forget_text;               // "Forget", shown only with `forget_id`
  CopyRow http;
  CopyRow socks;
  std::optional<RemoteRow> remote;   // only while remote access is on
  std::optional<std::string> error;  // the failure of the phone's listener, in `orange`

  bool operator==(const PhoneCard&) const = default;
};

/// The row under the set-up steps: a spinner while nothing is attached, the info icon once a
/// phone that is not known yet is.
struct WaitingRow {
  enum class Mark : std::uint8_t { spinner, info };
  Mark mark = Mark::spinner;
  ColorRole mark_color = ColorRole::secondary;
  std::string text;

  bool operator==(const WaitingRow&) const = default;
};

/// One numbered step of the set-up list.
struct SetupStep {
  unsigned number = 0;
  std::string text;

  bool operator==(const SetupStep&) const = default;
};

/// The guidance shown while no phone is known.
struct SetupPanel {
  std::string title;
  std::string intro;
  std::array<SetupStep, 3> steps;
  ColorRole step_disc = ColorRole::control;
  WaitingRow waiting;

  bool operator==(const SetupPanel&) const = default;
};

/// The footer: the command's installation and the login switch.
struct Footer {
  bool cli_installed = false;  // installed: a plain note; else the install button
  std::string command_text;
  std::string login_text;
  bool open_at_login = false;  // the switch as drawn; a click asks for the opposite

  bool operator==(const Footer&) const = default;
};

/// Everything the main view shows, top to bottom.
struct MainViewContent {
  Header header;
  std::vector<Banner> banners;
  std::optional<std::string> message;
  std::vector<PhoneCard> phones;             // the phone list, in first-seen order
  std::optional<std::string> detected_note;  // closes the phone list when unknown phones are attached
  std::optional<SetupPanel> setup;           // in place of the phone list while no phone is known
  Footer footer;

  bool operator==(const MainViewContent&) const = default;
};

/// The view's own flags, read from the system.
struct ViewFlags {
  bool cli_installed = false;
  bool open_at_login = false;

  bool operator==(const ViewFlags&) const = default;
};

/// The main view for `snapshot`, the last action's `message`, the value most recently `copied`,
/// the flags and the relay host name (shown while a phone waits for its remote address).
MainViewContent main_view_content(const Snapshot& snapshot, const std::optional<std::string>& message,
                                  const std::optional<std::string>& copied, ViewFlags flags,
                                  std::string_view relay_host);

}  // namespace lanternquill::ui
