/*
 * Derives the banner's pale orange: an opaque orange's alpha of 255 becomes round(35.7) = 36.
 */
#include "ui/widgets.hpp"

namespace lanternquill::ui {

Rgba banner_background(const Palette& palette) { return scale_alpha(palette.orange, banner_geometry.background_alpha); }

}  // namespace lanternquill::ui
