/*
 * Draws the icon set's SVG documents for QML in one colour: requestImage splits the id into colour
 * and path, tinted_icon renders the SVG onto a transparent image, and filled repaints every drawn
 * pixel in the colour, keeping its alpha.
 */
#include "qt/detail/icon_provider.hpp"

#include "ui/icons.hpp"

#include <QPainter>
#include <QSvgRenderer>

namespace lanternquill::app {
namespace {

// The icons' own canvas, used when QML asks for no particular size.
constexpr int canvas = 24;

}  // namespace

QImage filled(QImage image, const QColor& colour) {
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  // SourceIn keeps each pixel's alpha and takes the fill colour, so antialiased edges stay as soft
  // as drawn.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), colour);
  painter.end();
  return image;
}

QImage tinted_icon(std::string_view path, const QColor& colour, QSize size) {
  const auto document = ui::IconAssets::load(path);
  if (!document || size.isEmpty()) {
    return {};
  }
  QSvgRenderer renderer(QByteArray(document->data(), static_cast<qsizetype>(document->size())));
  if (!renderer.isValid()) {
    return {};
  }
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return filled(std::move(image), colour);
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
  const auto slash = id.indexOf(u'/');
  // For "ff9500/icons/alert.svg" the slash is at 6: colour "#ff9500", path "icons/alert.svg". With
  // no slash or a leading one the colour is invalid and the image null.
  const QColor colour = slash > 0 ? QColor(u'#' + id.left(slash)) : QColor();
  const QSize drawn(requested.width() > 0 ? requested.width() : canvas,
                    requested.height() > 0 ? requested.height() : canvas);
  QImage image = colour.isValid() ? tinted_icon(id.mid(slash + 1).toStdString(), colour, drawn) : QImage();
  if (size != nullptr) {
    *size = image.size();
  }
  return image;
}

}  // namespace lanternquill::app
