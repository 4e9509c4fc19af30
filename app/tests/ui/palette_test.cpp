/*
 * Checks the palette and widget constants: every colour role in the dark and light variants, how
 * appearances map onto those variants, the banner's pale orange, the toggle switch's sizes and
 * knob places, and the spinner's period.
 */
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lanternquill::ui {
namespace {

std::string hex(Rgba colour) {
  char text[16];
  // Formats the colour as #RRGGBB in upper-case hex, then the alpha in decimal after a slash;
  // {255, 149, 0, 36} gives "#FF9500/36".
  std::snprintf(text, sizeof text, "#%02X%02X%02X/%u", colour.red, colour.green, colour.blue, colour.alpha);
  return text;
}

TEST(Palette, TwelveColoursInEachVariant) {
  struct Case {
    ColorRole role;
    std::string dark;
    std::string light;
  };
  // Alphas out of 255: 0.8 is 204, 0.6 is 153.
  const Case cases[] = {
      {ColorRole::background, "#1E1E1E/204", "#F6F6F6/204"}, {ColorRole::text, "#F2F2F2/255", "#1D1D1F/255"},
      {ColorRole::secondary, "#EBEBF5/153", "#3C3C43/153"},  {ColorRole::card, "#FFFFFF/16", "#000000/13"},
      {ColorRole::control, "#FFFFFF/31", "#000000/26"},      {ColorRole::separator, "#FFFFFF/26", "#000000/26"},
      {ColorRole::accent, "#0A84FF/255", "#007AFF/255"},     {ColorRole::orange, "#FF9F0A/255", "#FF9500/255"},
      {ColorRole::green, "#30D158/255", "#34C759/255"},      {ColorRole::yellow, "#FFD60A/255", "#FFCC00/255"},
      {ColorRole::grey, "#8E8E93/255", "#8E8E93/255"},       {ColorRole::knob, "#FFFFFF/255", "#FFFFFF/255"},
  };
  for (const auto& c : cases) {
    // Traces by the role's number, since the test has no printed name for ColorRole.
    SCOPED_TRACE(static_cast<int>(c.role));
    EXPECT_EQ(hex(Palette::dark().color(c.role)), c.dark);
    EXPECT_EQ(hex(Palette::light().color(c.role)), c.light);
  }
}

TEST(Palette, VibrantAppearancesLookLikeTheirPlainOnes) {
  EXPECT_EQ(Palette::of(Appearance::light), Palette::light());
  EXPECT_EQ(Palette::of(Appearance::vibrant_light), Palette::light());
  EXPECT_EQ(Palette::of(Appearance::dark), Palette::dark());
  EXPECT_EQ(Palette::of(Appearance::vibrant_dark), Palette::dark());
  // Guards the mapping checks above: if both variants were equal, those checks would pass for any
  // mapping.
  EXPECT_NE(Palette::light(), Palette::dark());
}

TEST(Palette, BannerIsPaleOrange) {
  EXPECT_EQ(hex(banner_background(Palette::light())), "#FF9500/36");  // 255 x 0.14, rounded
  EXPECT_EQ(hex(banner_background(Palette::dark())), "#FF9F0A/36");
  // scale_alpha changes only the alpha, 200 × 0.5 = 100; red, green and blue stay as they are.
  EXPECT_EQ(scale_alpha({1, 2, 3, 200}, 0.5), (Rgba{1, 2, 3, 100}));
}

TEST(ToggleSwitch, SizesAndKnobPlaces) {
  struct Case {
    bool on;
    bool small;
    ToggleGeometry expected;
  };
  const std::array<Shadow, 2> shadows{Shadow{1, 3, 0, 0.1}, Shadow{1, 2, -1, 0.1}};
  // Within each size, on and off differ only in the role and the fifth value. That value is 2 when
  // off and 32 − 14 − 2 = 16 when on, or 26 − 11 − 2 = 13 for the small switch.
  const Case cases[] = {
      {true, false, {32, 18, ColorRole::accent, 14, 16, 2, ColorRole::knob, shadows}},
      {false, false, {32, 18, ColorRole::control, 14, 2, 2, ColorRole::knob, shadows}},
      {true, true, {26, 15, ColorRole::accent, 11, 13, 2, ColorRole::knob, shadows}},
      {false, true, {26, 15, ColorRole::control, 11, 2, 2, ColorRole::knob, shadows}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on ? "on" : "off") + (c.small ? ", small" : ", normal"));
    EXPECT_EQ(toggle_geometry(c.on, c.small), c.expected);
  }
}

TEST(Spinner, OneTurnPerSecond) {
  EXPECT_EQ(spinner_period, std::chrono::seconds(1));
}

}  // namespace
}  // namespace lanternquill::ui
