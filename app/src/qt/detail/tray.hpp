// The tray: a status icon with the menu built from the tray menu items. Choosing an item or
// clicking the icon becomes a tray event, handled on the main thread in arrival order.
#pragma once

#include "ui/view_model.hpp"

#include <QIcon>
#include <QMenu>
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

/// The tray's icon from `file`. An image whose file name's stem ends in "Template" is a mask,
/// drawn in `tint`. When the file cannot be read: the title text.
QIcon tray_icon(const std::filesystem::path& file, const QString& title, const QColor& tint);

/// The status icon and its menu. Main thread only.
class Tray {
 public:
  /// Nothing where the platform has no tray.
  static std::unique_ptr<Tray> create(const std::filesystem::path& icon, std::function<void(TrayEvent)> events);

  /// Replaces the menu as a whole, when the items differ from those shown.
  void set_menu(const std::vector<ui::TrayMenuItem>& items);
  [[nodiscard]] const QMenu& menu() const { return menu_; }

 private:
  explicit Tray(std::function<void(TrayEvent)> events) : events_(std::move(events)) {}

  std::function<void(TrayEvent)> events_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  std::optional<std::vector<ui::TrayMenuItem>> shown_;
};

}  // namespace lanternquill::app
