#include "qt/detail/tray.hpp"

#include "qt/detail/icon_provider.hpp"
#include "qt/shell.hpp"
#include "qt/text.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

namespace lanternquill::app {
namespace {

constexpr std::string_view template_suffix = "Template";
// The height the status item draws its image at; other trays give a square slot about as high.
constexpr int tray_height = 18;

// `image` with an edge of `halo` one pixel wide around whatever it draws.
QImage edged(const QImage& image, const QColor& halo) {
  QImage edge(image.size(), QImage::Format_ARGB32_Premultiplied);
  edge.fill(Qt::transparent);
  QPainter painter(&edge);
  for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1), QPoint(-1, -1),
                              QPoint(1, 1), QPoint(-1, 1), QPoint(1, -1)}) {
    painter.drawImage(offset, image);
  }
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(edge.rect(), halo);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.drawImage(0, 0, image);
  painter.end();
  return edge;
}

// The alpha of `image` filled with `tint`'s ink, edged with its halo.
QImage tinted(QImage image, const TrayTint& tint) {
  image = filled(std::move(image), tint.ink);
  return tint.halo ? edged(image, *tint.halo) : image;
}

// The title where the picture is missing, drawn in black for `tinted`.
QImage title_picture(const QString& title) {
  QFont font = QGuiApplication::font();
#if defined(__APPLE__)
  // A status item is as wide as its text.
  const QString text = title;
  font.setPixelSize(tray_height - 4);
  const QSize size(QFontMetrics(font).horizontalAdvance(text) + 2, tray_height);
#else
  // The other trays draw into a square slot, where the whole title would shrink to a few
  // pixels: there its capitals ("LQ") fill it, drawn large and shown at the slot's size.
  QString text;
  for (const QChar c : title) {
    if (c.isUpper()) {
      text += c;
    }
  }
  if (text.isEmpty()) {
    text = title.left(2);
  }
  const QSize size(2 * tray_height, 2 * tray_height);
  font.setBold(true);
  font.setPixelSize(size.height() * 3 / 4);
  while (QFontMetrics(font).horizontalAdvance(text) > size.width() - 2 && font.pixelSize() > 6) {
    font.setPixelSize(font.pixelSize() - 1);
  }
#endif
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, text);
  painter.end();
  return image;
}

}  // namespace

TrayAnswer answer(const TrayEvent& event) {
  if (!event.id || *event.id == "open") {
    return TrayAnswer::show_window;
  }
  if (*event.id == "quit") {
    return TrayAnswer::quit;
  }
  return TrayAnswer::nothing;
}

void fill_menu(QMenu& menu, const std::vector<ui::TrayMenuItem>& items,
               const std::function<void(TrayEvent)>& chosen) {
  menu.clear();
  for (const auto& item : items) {
    QAction* action = menu.addAction(to_qstring(item.label));
    action->setObjectName(to_qstring(item.id));
    action->setEnabled(item.enabled);
    action->setCheckable(item.marked);
    action->setChecked(item.marked);
    QObject::connect(action, &QAction::triggered, &menu, [chosen, id = item.id] { chosen(TrayEvent{id}); });
  }
}

TrayTint tray_tint(const QPalette& palette) {
  TrayTint tint{.ink = palette.color(QPalette::WindowText), .halo = std::nullopt};
#if !defined(__APPLE__)
  tint.halo = palette.color(QPalette::Window);
#endif
  return tint;
}

QIcon tray_icon(const std::filesystem::path& file, const QString& title_text, const TrayTint& tint) {
  QImage image(QString::fromStdString(file.string()));
  if (image.isNull()) {
    return QIcon(QPixmap::fromImage(tinted(title_picture(title_text), tint)));
  }
  if (!file.stem().string().ends_with(template_suffix)) {
    return QIcon(QPixmap::fromImage(image));
  }
  // A template image draws with its alpha only; the platform's text colour fills it in.
  QIcon icon(QPixmap::fromImage(tinted(image, tint)));
  icon.setIsMask(!tint.halo);
  return icon;
}

TrayPicture::TrayPicture(std::filesystem::path file, std::function<void(const QIcon&)> show)
    : file_(std::move(file)), show_(std::move(show)) {
  draw();
  qApp->installEventFilter(this);
}

bool TrayPicture::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    draw();
  }
  return QObject::eventFilter(watched, event);
}

void TrayPicture::draw() { show_(tray_icon(file_, to_qstring(window_title), tray_tint(QGuiApplication::palette()))); }

Tray::Tray(const std::filesystem::path& icon, std::function<void(TrayEvent)> events)
    : events_(std::move(events)), picture_(icon, [this](const QIcon& picture) { icon_.setIcon(picture); }) {}

std::unique_ptr<Tray> Tray::create(const std::filesystem::path& icon, std::function<void(TrayEvent)> events) {
  // On X11, Qt docks a shown icon whenever a tray host takes the tray's selection, and takes it
  // away when the host goes.
  const bool host_can_come = QGuiApplication::platformName() == "xcb";
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !host_can_come) {
    return nullptr;
  }
  std::unique_ptr<Tray> tray(new Tray(icon, std::move(events)));
  tray->icon_.setToolTip(to_qstring(window_title));
  tray->icon_.setContextMenu(&tray->menu_);
  QObject::connect(&tray->icon_, &QSystemTrayIcon::activated, &tray->menu_,
                   [events = tray->events_](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) {
                       events(TrayEvent{});
                     }
                   });
  tray->icon_.show();
  return tray;
}

void Tray::set_menu(const std::vector<ui::TrayMenuItem>& items) {
  if (shown_ == items) {
    return;
  }
  fill_menu(menu_, items, events_);
  shown_ = items;
}

}  // namespace lanternquill::app
