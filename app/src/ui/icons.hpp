// The application's icon set: seven SVG documents that exist only in memory, each a 24 by 24
// outline drawn with round 2-unit strokes. The toolkit draws an icon as a mask in the colour of
// its element, so the documents' own stroke colour does not show.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::ui {

namespace icon {
inline constexpr std::string_view copy = "icons/copy.svg";
inline constexpr std::string_view check = "icons/check.svg";
inline constexpr std::string_view alert = "icons/alert.svg";
inline constexpr std::string_view info = "icons/info.svg";
inline constexpr std::string_view terminal = "icons/terminal.svg";
inline constexpr std::string_view loader = "icons/loader.svg";
inline constexpr std::string_view phone = "icons/phone.svg";
}  // namespace icon

/// The asset source the toolkit loads the view's icons from. Holds no state: safe from any thread.
struct IconAssets {
  /// The seven icon paths, in a fixed order, whatever `path` is.
  static std::vector<std::string> list(std::string_view path);
  /// The SVG document of the icon at `path` (the whole path, compared exactly), built anew on
  /// every call; nothing for any other path.
  static std::optional<std::string> load(std::string_view path);
};

}  // namespace lanternquill::ui
