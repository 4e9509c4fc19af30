/*
 * Computes everything the main window and the tray menu show from the engine's snapshot, the last
 * message, the last copied value, the view flags and the relay host. `main_view_content` assembles
 * the header, warning banners, phone cards or the set-up panel, and the footer from private
 * helpers. Each helper reads the snapshot and nothing else. Texts from outside, such as phone
 * names, warnings and failure reasons, pass through `one_line` before display. A copy row is
 * marked copied when its value equals `copied`, so at most one value's rows show the check mark at
 * a time.
 */
#include "ui/view_model.hpp"

#include "state/state.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace lanternquill::ui {
namespace {

using state::fill;

// The length of the line break at the start of `text` (UTF-8): a control character, U+0085
// NEXT LINE, U+2028 LINE SEPARATOR or U+2029 PARAGRAPH SEPARATOR; 0 when there is none.
std::size_t line_break(std::string_view text) {
  // Callers pass only non-empty text, so `front` is valid. Tab, line feed and carriage return are
  // all below 0x20 and count as one-byte breaks.
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x20 || byte == 0x7F) {
    return 1;
  }
  // U+0085 is two bytes in UTF-8 and the separators are three. Returning the full length lets
  // `one_line` skip the whole character instead of copying its tail bytes.
  if (text.starts_with("\u0085")) {
    return 2;
  }
  if (text.starts_with("\u2028") || text.starts_with("\u2029")) {
    return 3;
  }
  return 0;
}

std::size_t ready_count(const Snapshot& snapshot) {
  std::size_t ready = 0;
  for (const auto& phone : snapshot.phones) {
    ready += phone.status == PhoneStatus::ready ? 1 : 0;
  }
  return ready;
}

// Shared by the header summary and the tray's summary item, so both say the same thing when the
// snapshot has no phones.
constexpr std::string_view no_phone_yet = "No iPhone yet";

Header header(const Snapshot& snapshot) {
  Header header;
  header.title = "LanternQuill";
  header.remote_label = "Remote access";
  header.tunnel_on = snapshot.tunnelOn;
  const std::size_t count = snapshot.phones.size();
  // Count 1 passes an empty suffix and any other count passes "s". For example, two phones with
  // one ready pass "2", "s" and "1".
  header.summary = count == 0 ? std::string(no_phone_yet)
                              : fill("{} iPhone{} \u00B7 {} ready", {std::to_string(count), count == 1 ? "" : "s",
                                                                     std::to_string(ready_count(snapshot))});
  // With remote access off, the status line is only an invitation, whatever the tunnel's own state
  // is.
  if (!snapshot.tunnelOn) {
    header.remote_status = "Use from other computers";
    return header;
  }
  std::visit(
      [&header](const auto& status) {
        using Kind = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<Kind, TunnelStatus::Provisioning>) {
          header.remote_status = "Getting a certificate\u2026";
        } else if constexpr (std::is_same_v<Kind, TunnelStatus::Online>) {
          header.remote_status = "Online";
        } else if constexpr (std::is_same_v<Kind, TunnelStatus::Failed>) {
          header.remote_status = "Retrying: " + one_line(status.reason);
          // Only a failure recolours the line. Every other state keeps the header's default
          // `secondary`.
          header.remote_status_color = ColorRole::orange;
        } else {  // off or connecting: the relay connection is on its way
          header.remote_status = "Connecting\u2026";
        }
      },
      snapshot.tunnel.value);
  return header;
}

CopyRow copy_row(std::string label, std::string shown, std::string value, const std::optional<std::string>& copied) {
  CopyRow row;
  row.id = "copy-" + value;
  row.label = std::move(label);
  row.shown = std::move(shown);
  // This must run before `value` is moved from on the next line; otherwise it would compare an
  // emptied string.
  row.copied = copied.has_value() && *copied == value;
  row.value = std::move(value);
  return row;
}

std::string status_text(const PhoneEntry& phone) {
  switch (phone.status) {
    case PhoneStatus::ready:
      return "Ready \u00B7 " + phone.ipv4.value_or("");
    case PhoneStatus::connecting:
      return "Connecting\u2026";
    case PhoneStatus::macLocked:
      return "Unlock this Mac once";
    case PhoneStatus::screenCapture:
      return "Paused: screen capture";
    case PhoneStatus::hotspotOff:
      return "Turn on Personal Hotspot";
    case PhoneStatus::unplugged:
      return "Unplugged";
  }
  return {};
}

ColorRole dot_color(PhoneStatus status) {
  switch (status) {
    case PhoneStatus::ready:
      return ColorRole::green;
    case PhoneStatus::connecting:
    case PhoneStatus::screenCapture:
      return ColorRole::yellow;
    case PhoneStatus::macLocked:
    case PhoneStatus::hotspotOff:
      return ColorRole::orange;
    case PhoneStatus::unplugged:
      return ColorRole::grey;
  }
  return ColorRole::grey;
}

RemoteRow remote_row(const Snapshot& snapshot, const PhoneEntry& phone, const std::optional<std::string>& copied,
                     std::string_view relay_host) {
  RemoteRow row;
  row.label = "Remote";
  if (phone.tunnelURL) {
    // The row shows the masked URL but copies and identifies itself by the full one. The `copied`
    // match therefore works on the real address.
    row.address = copy_row("Remote", mask_remote_url(*phone.tunnelURL), *phone.tunnelURL, copied);
  } else if (std::holds_alternative<TunnelStatus::Provisioning>(snapshot.tunnel.value)) {
    row.waiting = "First start: getting a certificate, can take a few minutes";
  } else {
    // The host is passed through `one_line` because it comes from outside and must stay on one
    // line.
    row.waiting = "Connecting to " + one_line(relay_host);
  }
  return row;
}

PhoneCard phone_card(const Snapshot& snapshot, const PhoneEntry& phone, const std::optional<std::string>& copied,
                     std::string_view relay_host) {
  PhoneCard card;
  card.udid = phone.udid;
  card.name = one_line(phone.name);
  card.dot = dot_color(phone.status);
  card.status = status_text(phone);
  // A phone that is ready gets no Forget action. Every other status offers one, with an id built
  // from the udid.
  if (phone.status != PhoneStatus::ready) {
    card.forget_id = "forget-" + phone.udid;
    card.forget_text = "Forget";
  }
  card.http = copy_row("HTTP", phone.httpURL, phone.httpURL, copied);
  card.socks = copy_row("SOCKS5", phone.socksURL, phone.socksURL, copied);
  if (snapshot.tunnelOn) {
    // The remote row exists only while remote access is on. Otherwise `remote` stays empty and the
    // card draws no row.
    card.remote = remote_row(snapshot, phone, copied, relay_host);
  }
  card.error = phone.error;
  return card;
}

std::optional<std::string> detected_note(std::size_t detected) {
  if (detected == 0) {
    return std::nullopt;
  }
  if (detected == 1) {
    return "Another iPhone is plugged in with Personal Hotspot off.";
  }
  // For example, 3 detected phones give "3 more iPhones are plugged in with Personal Hotspot
  // off.".
  return fill("{} more iPhones are plugged in with Personal Hotspot off.", {std::to_string(detected)});
}

SetupPanel setup_panel(const Snapshot& snapshot) {
  SetupPanel panel;
  panel.title = "Set up an iPhone";
  panel.intro = "Each iPhone becomes its own proxy with its own mobile IP. Only apps you point at it use its data.";
  panel.steps = {{
      {1, "On the iPhone, open Settings > Personal Hotspot and turn on Allow Others to Join."},
      {2, "Plug the iPhone into this Mac with a USB cable."},
      {3, "If the iPhone asks, tap Trust and enter its passcode."},
  }};
  panel.step_disc = ColorRole::control;
  // This panel appears only when no phone is known. A detected but unknown phone therefore
  // switches the spinner to the orange info mark and tells the user what is left to do.
  if (snapshot.detected.empty()) {
    panel.waiting = {.mark = WaitingRow::Mark::spinner, .mark_color = ColorRole::secondary,
                     .text = "Waiting for an iPhone"};
  } else {
    panel.waiting = {.mark = WaitingRow::Mark::info, .mark_color = ColorRole::orange,
                     .text = "iPhone found on USB. Turn on Personal Hotspot to finish."};
  }
  return panel;
}

}  // namespace

// Only "open" and "quit" are enabled. The summary and warnings are labels that cannot be chosen.
std::vector<TrayMenuItem> tray_menu(const Snapshot& snapshot) {
  const auto item = [](std::string id, std::string label, bool enabled) {
    return TrayMenuItem{.id = std::move(id), .label = std::move(label), .enabled = enabled, .marked = false};
  };
  std::vector<TrayMenuItem> items;
  items.push_back(item("summary",
                       snapshot.phones.empty()
                           ? std::string(no_phone_yet)
                           : fill("{} of {} iPhones ready",
                                  {std::to_string(ready_count(snapshot)), std::to_string(snapshot.phones.size())}),
                       false));
  // A warning's id carries its index, matching the `position` of the view's banner built from the
  // same index.
  for (std::size_t i = 0; i < snapshot.warnings.size(); ++i) {
    items.push_back(
        item("warning-" + std::to_string(i), std::string(warning_prefix) + state::warning_text(snapshot.warnings[i]), false));
  }
  items.push_back(item("open", "Open LanternQuill", true));
  items.push_back(item("quit", "Quit LanternQuill", true));
  return items;
}

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool in_break = false;
  while (!text.empty()) {
    const std::size_t length = line_break(text);
    // The first break of a run adds one space, and the rest of the run adds nothing. For example,
    // "a\r\nb" becomes "a b". A leading or trailing break still leaves a space, so "\nx" becomes "
    // x".
    if (length > 0 && !in_break) {
      line += ' ';
    } else if (length == 0) {
      line += text.front();
    }
    in_break = length > 0;
    // Ordinary bytes advance by one. Multi-byte characters are copied byte by byte, because their
    // continuation bytes are never breaks.
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return line;
}

std::string mask_remote_url(std::string_view url) {
  constexpr std::string_view user = "lanternquill:";
  const std::size_t user_at = url.find(user);
  const std::size_t at_sign = url.find('@');
  if (user_at == std::string_view::npos || at_sign == std::string_view::npos || user_at + user.size() > at_sign) {
    return std::string(url);
  }
  return std::string(url.substr(0, user_at + user.size())) + "\u2022\u2022\u2022\u2022" +
         std::string(url.substr(at_sign));
}

MainViewContent main_view_content(const Snapshot& snapshot, const std::optional<std::string>& message,
                                  const std::optional<std::string>& copied, ViewFlags flags,
                                  std::string_view relay_host) {
  MainViewContent view;
  view.header = header(snapshot);
  view.message = message;
  for (std::size_t i = 0; i < snapshot.warnings.size(); ++i) {
    // Banner positions are the warnings' indices, so a Fix button's id identifies the same warning
    // the tray lists.
    view.banners.push_back({.position = i, .text = one_line(state::warning_text(snapshot.warnings[i]))});
  }
  // The set-up panel and the phone list exclude each other. The detected-phones note closes the
  // list only when at least one phone is known.
  if (snapshot.phones.empty()) {
    view.setup = setup_panel(snapshot);
  } else {
    for (const auto& phone : snapshot.phones) {
      view.phones.push_back(phone_card(snapshot, phone, copied, relay_host));
    }
    view.detected_note = detected_note(snapshot.detected.size());
  }
  view.footer = {.cli_installed = flags.cli_installed,
                 .command_text = flags.cli_installed ? "lanternquill command installed" : "Install lanternquill command",
                 .login_text = "Open at login",
                 .open_at_login = flags.open_at_login};
  return view;
}

}  // namespace lanternquill::ui
