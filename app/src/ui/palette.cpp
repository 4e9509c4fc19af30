/*
 * Holds the two fixed palettes and the lookups the view uses. `of` picks the light or dark palette
 * for an appearance, and `color` turns a role into one field of it. `hex` packs a 24-bit colour
 * and an alpha into `Rgba`. `scale_alpha` fades a colour.
 */
#include "ui/palette.hpp"

#include <algorithm>
#include <cmath>

namespace lanternquill::ui {
namespace {

// Each cast keeps only the low 8 bits of the shifted value. For example, 0x007AFF gives red 0x00,
// green 0x7A and blue 0xFF. Bits above 24 are dropped.
constexpr Rgba hex(std::uint32_t rgb, std::uint8_t alpha = 255) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
          alpha};
}

// Alphas given as fractions: 0.8 and 0.6 are exactly 204 and 153 out of 255.
constexpr std::uint8_t alpha_0_8 = 204;
constexpr std::uint8_t alpha_0_6 = 153;

}  // namespace

Rgba scale_alpha(Rgba colour, double factor) {
  // Clamping first means factors below 0 give alpha 0 and factors above 1 keep the alpha
  // unchanged, so the product never leaves 0 to 255. For example, 204 × 0.5 = 102, and 255 × 0.14
  // = 35.7 rounds to 36.
  const double scaled = std::round(colour.alpha * std::clamp(factor, 0.0, 1.0));
  colour.alpha = static_cast<std::uint8_t>(scaled);
  return colour;
}

// Designated initializers must follow the declaration order of `Palette`'s fields, so a new colour
// must be added in the same place in both variants.
Palette Palette::light() {
  return {
      .background = hex(0xF6F6F6, alpha_0_8),
      .text = hex(0x1D1D1F),
      .secondary = hex(0x3C3C43, alpha_0_6),
      .card = hex(0x000000, 13),
      .control = hex(0x000000, 26),
      .separator = hex(0x000000, 26),
      .accent = hex(0x007AFF),
      .orange = hex(0xFF9500),
      .green = hex(0x34C759),
      .yellow = hex(0xFFCC00),
      .grey = hex(0x8E8E93),
      .knob = hex(0xFFFFFF),
  };
}

Palette Palette::dark() {
  return {
      .background = hex(0x1E1E1E, alpha_0_8),
      .text = hex(0xF2F2F2),
      .secondary = hex(0xEBEBF5, alpha_0_6),
      .card = hex(0xFFFFFF, 16),
      .control = hex(0xFFFFFF, 31),
      .separator = hex(0xFFFFFF, 26),
      .accent = hex(0x0A84FF),
      .orange = hex(0xFF9F0A),
      .green = hex(0x30D158),
      .yellow = hex(0xFFD60A),
      .grey = hex(0x8E8E93),
      .knob = hex(0xFFFFFF),
  };
}

Palette Palette::of(Appearance appearance) {
  switch (appearance) {
    case Appearance::light:
    case Appearance::vibrant_light:
      return light();
    case Appearance::dark:
    case Appearance::vibrant_dark:
      return dark();
  }
  // Reached only by a value outside the four enumerators, which then falls back to the light
  // palette.
  return light();
}

Rgba Palette::color(ColorRole role) const {
  switch (role) {
    case ColorRole::background: return background;
    case ColorRole::text: return text;
    case ColorRole::secondary: return secondary;
    case ColorRole::card: return card;
    case ColorRole::control: return control;
    case ColorRole::separator: return separator;
    case ColorRole::accent: return accent;
    case ColorRole::orange: return orange;
    case ColorRole::green: return green;
    case ColorRole::yellow: return yellow;
    case ColorRole::grey: return grey;
    case ColorRole::knob: return knob;
  }
  // As with `of`, an out-of-range role falls back to `text` rather than having no value.
  return text;
}

}  // namespace lanternquill::ui
