// The geometry and timing of the view's reusable widgets: the numbered step, the value row with
// its copy button, the warning banner, the on/off switch and the spinner. Lengths are logical
// pixels. Plain constants, so that the drawing code binds to them and tests check them.
#pragma once

#include "ui/palette.hpp"

#include <array>
#include <chrono>
#include <string_view>

namespace lanternquill::ui {

/// One numbered step of the set-up list: a disc with the number, then the text wrapping beside it.
struct StepRowGeometry {
  double gap = 10;
  double disc = 18;            // width and height; the disc neither grows nor shrinks
  double disc_top_margin = -1;  // it sits one px above the text's top
  double number_size = 10;
  int number_weight = 700;
};
inline constexpr StepRowGeometry step_row_geometry{};

/// A labelled value with a copy button.
struct CopyRowGeometry {
  double gap = 8;
  double label_width = 62;
  double label_size = 10;  // in `secondary`
  std::string_view value_font = "Menlo";  // any monospaced font where it is missing
  double value_size = 12;  // one line, shortened in the middle with "…"
  double button_padding = 2;
  double button_radius = 4;  // background `control` while the pointer is over it
  double icon = 14;          // check mark in `green` while copied, else the copy icon in `secondary`
};
inline constexpr CopyRowGeometry copy_row_geometry{};

/// A routing warning with its Fix button.
struct BannerGeometry {
  double margin_horizontal = 16;
  double margin_bottom = 10;
  double radius = 10;
  double padding = 10;
  double gap = 10;
  double background_alpha = 0.14;  // the factor on `orange`'s alpha
  double icon = 16;                // the alert icon, in `orange`
  double text_size = 12;           // wrapping
  double fix_padding_horizontal = 9;
  double fix_padding_vertical = 2;
  double fix_radius = 5;  // background `control`, `separator` while the pointer is over it
};
inline constexpr BannerGeometry banner_geometry{};

/// The text of every banner's button.
inline constexpr std::string_view fix_text = "Fix";

/// The background of a warning banner: `orange` made pale.
Rgba banner_background(const Palette& palette);

/// One black shadow under the switch knob.
struct Shadow {
  double offset_y = 1;
  double blur = 0;
  double spread = 0;
  double alpha = 0.1;

  bool operator==(const Shadow&) const = default;
};

/// An on/off switch as drawn: the track and the knob inside it. The knob jumps between its two
/// places without animation.
struct ToggleGeometry {
  double width = 0;
  double height = 0;
  ColorRole track = ColorRole::control;  // `accent` when on
  double knob = 0;                       // the knob's diameter: the height less 4
  double knob_x = 0;                     // from the track's left
  double knob_y = 0;                     // from the track's top
  ColorRole knob_color = ColorRole::knob;
  std::array<Shadow, 2> knob_shadows{};

  bool operator==(const ToggleGeometry&) const = default;
};

/// The normal switch is 32 by 18, the small one 26 by 15.
constexpr ToggleGeometry toggle_geometry(bool on, bool small) {
  ToggleGeometry toggle;
  toggle.width = small ? 26 : 32;
  toggle.height = small ? 15 : 18;
  toggle.track = on ? ColorRole::accent : ColorRole::control;
  toggle.knob = toggle.height - 4;
  toggle.knob_x = on ? toggle.width - toggle.knob - 2 : 2;
  toggle.knob_y = 2;
  toggle.knob_shadows = {Shadow{.offset_y = 1, .blur = 3, .spread = 0, .alpha = 0.1},
                         Shadow{.offset_y = 1, .blur = 2, .spread = -1, .alpha = 0.1}};
  return toggle;
}

/// The spinner: one full turn per period, linear, repeating for ever.
inline constexpr std::chrono::milliseconds spinner_period{1000};

/// The element id every spinner carries.
inline constexpr std::string_view spinner_id = "spinner";

}  // namespace lanternquill::ui
