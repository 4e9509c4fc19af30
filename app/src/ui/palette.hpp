// The view's twelve colours, in a light and a dark variant.
#pragma once

#include <cstdint>

namespace lanternquill::ui {

/// One sRGB colour with its alpha, 8 bits per channel.
struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;

  bool operator==(const Rgba&) const = default;
};

/// `colour` with its alpha multiplied by `factor` (0 to 1), rounded to the nearest step.
Rgba scale_alpha(Rgba colour, double factor);

/// The name of one palette colour, as the view model refers to it.
enum class ColorRole : std::uint8_t {
  background,
  text,
  secondary,
  card,
  control,
  separator,
  accent,
  orange,
  green,
  yellow,
  grey,
  knob,
};

/// The light or dark look of the window. The vibrant variants look like their plain ones.
enum class Appearance : std::uint8_t { light, vibrant_light, dark, vibrant_dark };

/// The view's colours, in this order.
struct Palette {
  Rgba background;  // the view's background, translucent
  Rgba text;        // text that sets no colour of its own
  Rgba secondary;   // secondary texts, labels, small icons
  Rgba card;        // phone cards, the set-up step list
  Rgba control;     // switch track when off, step disc, Fix button, copy button under the pointer
  Rgba separator;   // the rule above the footer, Fix button under the pointer
  Rgba accent;      // switch track when on, "Forget", the large phone icon, install text on hover
  Rgba orange;      // statuses that need the user, errors, warning banners
  Rgba green;       // ready, the copied mark
  Rgba yellow;      // connecting, paused
  Rgba grey;        // unplugged
  Rgba knob;        // the switch knob

  static Palette light();
  static Palette dark();
  /// The variant for `appearance`.
  static Palette of(Appearance appearance);

  /// The colour named by `role`.
  [[nodiscard]] Rgba color(ColorRole role) const;

  bool operator==(const Palette&) const = default;
};

}  // namespace lanternquill::ui
