// The view's icons for QML: the SVG documents of the icon set, drawn in one colour. Qt 6.4 has
// no colourising effect for Qt Quick, so the colour is applied here, as a mask.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>

#include <string_view>

namespace lanternquill::app {

/// The provider's name: icons are "image://icon/{colour}/{path}", the colour in hexadecimal
/// without "#" ("RRGGBB" or "AARRGGBB"), e.g. "image://icon/ff9500/icons/alert.svg".
inline constexpr std::string_view icon_provider_name = "icon";

/// `image` with everything it draws in `colour`: its alpha kept, as a mask.
QImage filled(QImage image, const QColor& colour);

/// The icon at `path` drawn in `colour` at `size` pixels: the document's strokes as a mask
/// filled with the colour. A null image for a path outside the icon set.
QImage tinted_icon(std::string_view path, const QColor& colour, QSize size);

/// Serves "image://icon/..." from the icon set. Holds no state: safe on any thread.
class IconProvider final : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace lanternquill::app
