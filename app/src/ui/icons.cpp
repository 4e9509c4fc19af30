/*
 * Builds the application's SVG icons in memory from fixed fragments. Each icon is a body of
 * strokes stored with its path in one table. `list` reads only the paths from that table. `load`
 * finds the body for a path and wraps it in the shared `svg_open` and `svg_close`, so every icon
 * gets the same size, view box and stroke style.
 */
#include "ui/icons.hpp"

#include <utility>

namespace lanternquill::ui {
namespace {

// A dot is a stroke a hundredth of a unit long, which the round caps draw as a disc.
constexpr std::string_view copy_body =
    R"(<rect x="8" y="8" width="14" height="14" rx="2" ry="2"/>)"
    R"(<path d="M4 16A2 2 0 0 1 2 14V4A2 2 0 0 1 4 2H14A2 2 0 0 1 16 4"/>)";
// The dot strokes described above appear in `alert_body`, `info_body` and `phone_body`.
constexpr std::string_view check_body = R"(<polyline points="20 6 9 17 4 12"/>)";
constexpr std::string_view alert_body =
    R"(<path d="M10.27 4A2 2 0 0 1 13.73 4L21.73 18A2 2 0 0 1 20 21H4A2 2 0 0 1 2.27 18Z"/>)"
    R"(<line x1="12" y1="9" x2="12" y2="13"/>)"
    R"(<line x1="12" y1="17" x2="12.01" y2="17"/>)";
constexpr std::string_view info_body =
    R"(<circle cx="12" cy="12" r="10"/>)"
    R"(<line x1="12" y1="8" x2="12" y2="12"/>)"
    R"(<line x1="12" y1="16" x2="12.01" y2="16"/>)";
constexpr std::string_view terminal_body =
    R"(<rect x="3" y="3" width="18" height="18" rx="2" ry="2"/>)"
    R"(<polyline points="7 7 9 9 7 11"/>)"
    R"(<line x1="11" y1="13" x2="15" y2="13"/>)";
// Four fifths of a turn clockwise from three o'clock, leaving the gap at the upper right.
constexpr std::string_view loader_body = R"(<path d="M21 12A9 9 0 1 1 14.78 3.44"/>)";
constexpr std::string_view phone_body =
    R"(<rect x="7.5" y="3.5" width="9" height="17" rx="2" ry="2"/>)"
    R"(<line x1="12" y1="17.5" x2="12.01" y2="17.5"/>)"
    R"(<path d="M4.5 8.5A5 5 0 0 0 4.5 15.5"/>)"
    R"(<path d="M2 6A9 9 0 0 0 2 18"/>)"
    R"(<path d="M19.5 8.5A5 5 0 0 1 19.5 15.5"/>)"
    R"(<path d="M22 6A9 9 0 0 1 22 18"/>)";

// The table's order is the order `list` returns. Each path is the key `load` compares against
// exactly. A new icon needs a constant in `icon`, a body here and a larger array size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> icons{{
    {icon::copy, copy_body},
    {icon::check, check_body},
    {icon::alert, alert_body},
    {icon::info, info_body},
    {icon::terminal, terminal_body},
    {icon::loader, loader_body},
    {icon::phone, phone_body},
}};

// The stroke style sits on the root element only. Bodies therefore carry no fill or stroke
// attributes of their own and draw as unfilled 2-unit lines.
constexpr std::string_view svg_open =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="#000" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
constexpr std::string_view svg_close = "</svg>";

}  // namespace

// The argument is ignored, so any directory asked about gets the same seven paths.
std::vector<std::string> IconAssets::list(std::string_view /*path*/) {
  std::vector<std::string> paths;
  paths.reserve(icons.size());
  for (const auto& [path, body] : icons) {
    paths.emplace_back(path);
  }
  return paths;
}

// A linear scan over the seven entries. A prefix or a differently cased path matches nothing.
std::optional<std::string> IconAssets::load(std::string_view path) {
  for (const auto& [known, body] : icons) {
    if (known == path) {
      std::string document;
      // Reserving the exact sum lets the three appends fill the string without reallocating.
      document.reserve(svg_open.size() + body.size() + svg_close.size());
      document.append(svg_open).append(body).append(svg_close);
      return document;
    }
  }
  return std::nullopt;
}

}  // namespace lanternquill::ui
