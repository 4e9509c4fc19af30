// How the main window is drawn. Qt Quick draws through OpenGL by default; where OpenGL is itself
// drawn in software (no GPU: Mesa's llvmpipe under Xvfb, in a virtual machine), every frame of a
// turning spinner costs a full redraw of the window on the processor. Qt Quick's own software
// renderer redraws only what changed there.
#pragma once

#include <string_view>

namespace lanternquill::app {

/// Whether an OpenGL renderer of that name (GL_RENDERER) draws in software.
bool software_opengl(std::string_view renderer);

/// Chooses Qt Quick's software renderer where OpenGL has no GPU behind it, unless QT_QUICK_BACKEND
/// chooses. Call before the first Qt Quick window is made; needs the application object.
void choose_renderer();

}  // namespace lanternquill::app
