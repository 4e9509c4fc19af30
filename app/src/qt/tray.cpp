#include "qt/detail/tray.hpp"

#include "qt/shell.hpp"
#include "qt/text.hpp"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

namespace lanternquill::app {
namespace {

constexpr std::string_view template_suffix = "Template";
// The height the status item draws its image at.
constexpr int tray_height = 18;


QPixmap title_pixmap(const QString& text, const QColor& colour) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(tray_height - 4);
  const QFontMetrics metrics(font);
  QPixmap pixmap(metrics.horizontalAdvance(text) + 2, tray_height);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
  return pixmap;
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

QIcon tray_icon(const std::filesystem::path& file, const QString& title_text, const QColor& tint) {
  QImage image(QString::fromStdString(file.string()));
  if (image.isNull()) {
    return QIcon(title_pixmap(title_text, tint));
  }
  if (file.stem().string().ends_with(template_suffix)) {
    // A template image draws with its alpha only; the platform's text colour fills it in.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    QIcon icon(QPixmap::fromImage(image));
    icon.setIsMask(true);
    return icon;
  }
  return QIcon(QPixmap::fromImage(image));
}

std::unique_ptr<Tray> Tray::create(const std::filesystem::path& icon, std::function<void(TrayEvent)> events) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    return nullptr;
  }
  std::unique_ptr<Tray> tray(new Tray(std::move(events)));
  const QColor tint = QGuiApplication::palette().color(QPalette::WindowText);
  tray->icon_.setIcon(tray_icon(icon, to_qstring(window_title), tint));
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
