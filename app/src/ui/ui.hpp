// The user interface's plain half, free of any toolkit: the main view and the tray menu as values,
// the palette, the icon set and the geometry of the view's widgets.
#pragma once

#include "ui/icons.hpp"
#include "ui/palette.hpp"
#include "ui/view_model.hpp"
#include "ui/widgets.hpp"
