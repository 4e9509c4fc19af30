/*
 * Picks Qt Quick's software scene graph when OpenGL is absent or is a known software rasterizer,
 * except on macOS and except when QT_QUICK_BACKEND is set to something non-empty. opengl_renderer
 * probes by making a throwaway context current on an offscreen surface and reading GL_RENDERER;
 * software_opengl then matches that name by substring.
 */
#include "qt/detail/renderer.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>
#include <string>

namespace lanternquill::app {
namespace {

#if !defined(__APPLE__)
// The renderer's name, or nothing when no OpenGL context can be made current here.
std::string opengl_renderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) {
    return {};
  }
  // glGetString yields unsigned bytes; a null result becomes an empty name, which software_opengl
  // counts as software.
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string renderer = name != nullptr ? name : "";
  context.doneCurrent();
  return renderer;
}
#endif

}  // namespace

bool software_opengl(std::string_view renderer) {
  constexpr std::array<std::string_view, 5> software{"llvmpipe", "softpipe", "Software Rasterizer", "SWR",
                                                     "lavapipe"};
  if (renderer.empty()) {
    return true;  // no OpenGL at all
  }
  // Substring match: a renderer named "llvmpipe (LLVM, 256 bits)" contains "llvmpipe" and so
  // returns true.
  for (const auto name : software) {
    if (renderer.find(name) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void choose_renderer() {
#if !defined(__APPLE__)  // Metal, always on a GPU
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && software_opengl(opengl_renderer())) {
    // The graphics API only takes effect for windows made afterwards, which is why the shell calls
    // this before opening any window.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
#endif
}

}  // namespace lanternquill::app
