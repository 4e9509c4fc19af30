// The tray: a status icon with the menu built from the tray menu items. Choosing an item or
// clicking the icon becomes a tray event, handled on the main thread in arrival order.
#pragma once

#include "ui/view_model.hpp"

#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill::app {

/// A click on the tray icon itself (no identifier) or the choice of a menu item.
struct TrayEvent {
  std::optional<std::string> id;

  bool operator==(const TrayEvent&) const = default;
};

/// What one tray event asks of the application.
enum class TrayAnswer { show_window, quit, nothing };
TrayAnswer answer(const TrayEvent& event);

/// Replaces the items of `menu` with `items`; choosing an enabled one calls `chosen` with its id.
void fill_menu(QMenu& menu, const std::vector<ui::TrayMenuItem>& items,
               const std::function<void(TrayEvent)>& chosen);

/// The colours the tray's picture is drawn in: its own colour and, where the platform does not
/// tint template images itself, a thin edge around it in `halo` that keeps it visible on a
/// panel of either brightness.
struct TrayTint {
  QColor ink;
  std::optional<QColor> halo;
};

/// The tint for `palette`: its text colour, edged (except on macOS) with its window colour.
TrayTint tray_tint(const QPalette& palette);

/// The tray's icon from `file`. An image whose file name's stem ends in "Template" is a mask,
/// drawn in the tint's ink (and a mask icon only without a halo). When the file cannot be read:
/// the title text (on macOS, where the status item is as wide as its text) or its capitals,
/// filling the square slot of the other platforms' trays.
QIcon tray_icon(const std::filesystem::path& file, const QString& title, const TrayTint& tint);

/// The tray's picture from `file` in the application's palette, handed to `show` at once and
/// again whenever the palette changes. Main thread only.
class TrayPicture final : public QObject {
 public:
  TrayPicture(std::filesystem::path file, std::function<void(const QIcon&)> show);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void draw();

  std::filesystem::path file_;
  std::function<void(const QIcon&)> show_;
};

/// The status icon and its menu. Its picture follows the application's palette. Main thread
/// only.
class Tray {
 public:
  /// Nothing where the platform has no tray and none can come. On X11 a tray host may start
  /// after the application (a login item starts early): the icon appears whenever a host is
  /// there and goes with it.
  static std::unique_ptr<Tray> create(const std::filesystem::path& icon, std::function<void(TrayEvent)> events);

  /// Replaces the menu as a whole, when the items differ from those shown.
  void set_menu(const std::vector<ui::TrayMenuItem>& items);
  [[nodiscard]] const QMenu& menu() const { return menu_; }
  [[nodiscard]] QIcon icon() const { return icon_.icon(); }

 private:
  Tray(const std::filesystem::path& icon, std::function<void(TrayEvent)> events);

  std::function<void(TrayEvent)> events_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  TrayPicture picture_;
  std::optional<std::vector<ui::TrayMenuItem>> shown_;
};

}  // namespace lanternquill::app
