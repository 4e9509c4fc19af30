// The main view's QML side: a thin adapter over the plain view content. Each new content is compared
// with the last, section by section and row by row, and only what changed is signalled; the
// controls' Q_INVOKABLE methods only pass the user's intent on. Main thread only.
#pragma once

#include "main/actions.hpp"
#include "ui/palette.hpp"
#include "ui/view_model.hpp"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace lanternquill::app {

/// A list whose rows are plain maps (role "item"), each identified by the value under its key
/// (e.g. "udid"). Assigning a new list changes the rows in place, matched by key: rows whose key
/// went are removed, new keys are inserted where they stand, rows that changed place are moved,
/// and a kept row whose contents changed is signalled as changed. So the delegates of the rows
/// that stay are never destroyed, and nothing is ever reset.
class RowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The main view fills its lists.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit RowsModel(QString key, QObject* parent = nullptr) : QAbstractListModel(parent), key_(std::move(key)) {}

  void assign(QList<QVariantMap> rows);
  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const QList<QVariantMap>& rows() const { return rows_; }

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  [[nodiscard]] QString key_of(const QVariantMap& row) const { return row.value(key_).toString(); }

  QString key_;
  QList<QVariantMap> rows_;
};

/// What the user asked for in the view.
struct ViewIntents {
  std::function<void(ViewAction)> act;
  std::function<void(std::string)> copy;
};

/// The main view as QML binds to it.
class MainViewAdapter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The application owns the main view.")
  Q_PROPERTY(QVariantMap header READ header NOTIFY headerChanged)
  Q_PROPERTY(RowsModel* banners READ banners CONSTANT)
  Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  Q_PROPERTY(RowsModel* phones READ phones CONSTANT)
  Q_PROPERTY(QString detectedNote READ detectedNote NOTIFY detectedNoteChanged)
  Q_PROPERTY(bool hasSetup READ hasSetup NOTIFY setupChanged)
  Q_PROPERTY(QVariantMap setup READ setup NOTIFY setupChanged)
  Q_PROPERTY(RowsModel* steps READ steps CONSTANT)
  Q_PROPERTY(QVariantMap footer READ footer NOTIFY footerChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY paletteChanged)
  Q_PROPERTY(QVariantMap palette READ palette NOTIFY paletteChanged)
  Q_PROPERTY(QVariantMap geometry READ geometry CONSTANT)

 public:
  explicit MainViewAdapter(ViewIntents intents, QObject* parent = nullptr);
  ~MainViewAdapter() override;

  /// Shows `content`, signalling only the parts that differ from the last one.
  void set_content(const ui::MainViewContent& content);
  /// Draws in `appearance` whatever the system says; nothing: follow the system again.
  void force_appearance(std::optional<ui::Appearance> appearance);
  [[nodiscard]] ui::Appearance appearance() const { return appearance_; }

  [[nodiscard]] QVariantMap header() const { return header_; }
  [[nodiscard]] RowsModel* banners() { return &banners_; }
  [[nodiscard]] bool hasMessage() const { return has_message_; }
  [[nodiscard]] QString message() const { return message_; }
  [[nodiscard]] RowsModel* phones() { return &phones_; }
  [[nodiscard]] QString detectedNote() const { return detected_note_; }
  [[nodiscard]] bool hasSetup() const { return has_setup_; }
  [[nodiscard]] QVariantMap setup() const { return setup_; }
  [[nodiscard]] RowsModel* steps() { return &steps_; }
  [[nodiscard]] QVariantMap footer() const { return footer_; }
  [[nodiscard]] bool dark() const;
  [[nodiscard]] QVariantMap palette() const { return palette_; }
  [[nodiscard]] QVariantMap geometry() const;

  // The controls' intents.
  Q_INVOKABLE void setTunnel(bool on);
  Q_INVOKABLE void forget(const QString& udid);
  Q_INVOKABLE void fixRouting();
  Q_INVOKABLE void installCli();
  Q_INVOKABLE void setOpenAtLogin(bool on);
  Q_INVOKABLE void copy(const QString& value);

 signals:
  void headerChanged();
  void messageChanged();
  void detectedNoteChanged();
  void setupChanged();
  void footerChanged();
  void paletteChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void act(ViewAction action);
  void follow_appearance();

  ViewIntents intents_;
  std::optional<ui::MainViewContent> content_;
  std::optional<ui::Appearance> forced_;
  ui::Appearance appearance_ = ui::Appearance::light;

  QVariantMap header_;
  RowsModel banners_{"id"};
  bool has_message_ = false;
  QString message_;
  RowsModel phones_{"udid"};
  QString detected_note_;
  bool has_setup_ = false;
  QVariantMap setup_;  // everything of the set-up panel but its steps
  RowsModel steps_{"number"};
  QVariantMap footer_;
  QVariantMap palette_;
};

/// The colour as Qt holds it.
QColor to_qcolor(ui::Rgba colour);

/// The appearance the system's palette suggests: dark when its window colour is dark.
ui::Appearance system_appearance();

/// The name QML knows a palette colour by, e.g. "secondary".
QString role_name(ui::ColorRole role);

}  // namespace lanternquill::app
