/*
 * Turns the ui layer's content into Qt variant maps and list models for QML. MainViewAdapter keeps
 * the last MainViewContent and, on each set_content, rebuilds and signals only the sections that
 * differ. Its list sections go through RowsModel::assign, which edits rows in place so views keep
 * the delegates of rows whose key survives. It also tracks the appearance, either forced or taken
 * from the application palette's lightness, and republishes the colour map when that changes. QML
 * calls become ViewActions or copy requests handed to the intents given at construction.
 */
#include "qt/detail/view_adapter.hpp"

#include "qt/text.hpp"
#include "ui/widgets.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

#include <utility>

namespace lanternquill::app {
namespace {


// Map keys are the camelCase names the QML reads; colours travel as role names, not colour values.
QVariantMap to_variant(const ui::Header& header) {
  return {{"title", to_qstring(header.title)},
          {"summary", to_qstring(header.summary)},
          {"remoteLabel", to_qstring(header.remote_label)},
          {"tunnelOn", header.tunnel_on},
          {"remoteStatus", to_qstring(header.remote_status)},
          {"remoteStatusColor", role_name(header.remote_status_color)}};
}

QVariantMap to_variant(const ui::Banner& banner) {
  // The id joins the fix element's name, a hyphen and the banner's position, so banners at
  // different positions get distinct ids.
  return {{"id", to_qstring(ui::element::fix) + "-" + QString::number(banner.position)}, {"text", to_qstring(banner.text)}};
}

// Every map has all its keys, filled or empty, so that bindings never meet a missing part.
QVariantMap to_variant(const std::optional<ui::CopyRow>& row) {
  // An absent row is shown as a default CopyRow, so every key is still present.
  const ui::CopyRow shown = row.value_or(ui::CopyRow{});
  return {{"id", to_qstring(shown.id)},
          {"label", to_qstring(shown.label)},
          {"shown", to_qstring(shown.shown)},
          {"value", to_qstring(shown.value)},
          {"copied", shown.copied}};
}

QVariantMap to_variant(const std::optional<ui::RemoteRow>& remote) {
  const ui::RemoteRow shown = remote.value_or(ui::RemoteRow{});
  // "present" tells an absent remote row apart from a default one, and "hasAddress" does the same
  // for its address row.
  return {{"present", remote.has_value()},
          {"hasAddress", shown.address.has_value()},
          {"address", to_variant(shown.address)},
          {"label", to_qstring(shown.label)},
          {"waiting", to_qstring(shown.waiting)}};
}

// A missing forget id or error becomes an empty string.
QVariantMap to_variant(const ui::PhoneCard& card) {
  return {{"udid", to_qstring(card.udid)},
          {"name", to_qstring(card.name)},
          {"dot", role_name(card.dot)},
          {"status", to_qstring(card.status)},
          {"forgetId", to_qstring(card.forget_id.value_or(""))},
          {"forgetText", to_qstring(card.forget_text)},
          {"http", to_variant(card.http)},
          {"socks", to_variant(card.socks)},
          {"remote", to_variant(card.remote)},
          {"error", to_qstring(card.error.value_or(""))}};
}

QVariantMap to_variant(const ui::SetupStep& step) {
  return {{"number", step.number}, {"text", to_qstring(step.text)}};
}

QVariantMap to_variant(const ui::SetupPanel& setup) {
  return {{"title", to_qstring(setup.title)},
          {"intro", to_qstring(setup.intro)},
          {"stepDisc", role_name(setup.step_disc)},
          {"waitingSpinner", setup.waiting.mark == ui::WaitingRow::Mark::spinner},
          {"waitingColor", role_name(setup.waiting.mark_color)},
          {"waitingText", to_qstring(setup.waiting.text)}};
}

QVariantMap to_variant(const ui::Footer& footer) {
  return {{"cliInstalled", footer.cli_installed},
          {"commandText", to_qstring(footer.command_text)},
          {"loginText", to_qstring(footer.login_text)},
          {"openAtLogin", footer.open_at_login}};
}

template <class Rows>
QList<QVariantMap> to_rows(const Rows& rows) {
  QList<QVariantMap> maps;
  maps.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& row : rows) {
    maps.push_back(to_variant(row));
  }
  return maps;
}

QVariantMap to_variant(const ui::ToggleGeometry& toggle) {
  QVariantList shadows;
  // Each knob shadow becomes a map of its own, in the toggle's order.
  for (const auto& shadow : toggle.knob_shadows) {
    shadows.push_back(QVariantMap{
        {"offsetY", shadow.offset_y}, {"blur", shadow.blur}, {"spread", shadow.spread}, {"alpha", shadow.alpha}});
  }
  return {{"width", toggle.width},         {"height", toggle.height}, {"track", role_name(toggle.track)},
          {"knob", toggle.knob},           {"knobX", toggle.knob_x},  {"knobY", toggle.knob_y},
          {"knobColor", role_name(toggle.knob_color)}, {"shadows", shadows}};
}

QVariantMap palette_map(const ui::Palette& palette) {
  QVariantMap map;
  // Walks the enum by integer value from background through knob, one entry per role keyed by its
  // role_name.
  for (auto role = ui::ColorRole::background; role <= ui::ColorRole::knob;
       role = static_cast<ui::ColorRole>(static_cast<int>(role) + 1)) {
    map.insert(role_name(role), to_qcolor(palette.color(role)));
  }
  // Two entries outside the role list: the banner's background, derived from the palette, and the
  // window ground below.
  map.insert("banner", to_qcolor(ui::banner_background(palette)));
  // The opaque ground under the translucent background.
  map.insert("window", palette == ui::Palette::dark() ? QColor(Qt::black) : QColor(Qt::white));
  return map;
}

QString mono_family() {
  // The copy row's preferred font if it is installed, otherwise the system's fixed-width font.
  const QString preferred = to_qstring(ui::copy_row_geometry.value_font);
  if (QFontDatabase::families().contains(preferred)) {
    return preferred;
  }
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace

QColor to_qcolor(ui::Rgba colour) { return QColor(colour.red, colour.green, colour.blue, colour.alpha); }

ui::Appearance system_appearance() {
  // Lightness runs from 0 to 255: a window colour of lightness 40 reads as dark, one of 240 as
  // light.
  constexpr int middle = 128;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < middle ? ui::Appearance::dark
                                                                                  : ui::Appearance::light;
}

QString role_name(ui::ColorRole role) {
  switch (role) {
    case ui::ColorRole::background:
      return "background";
    case ui::ColorRole::text:
      return "text";
    case ui::ColorRole::secondary:
      return "secondary";
    case ui::ColorRole::card:
      return "card";
    case ui::ColorRole::control:
      return "control";
    case ui::ColorRole::separator:
      return "separator";
    case ui::ColorRole::accent:
      return "accent";
    case ui::ColorRole::orange:
      return "orange";
    case ui::ColorRole::green:
      return "green";
    case ui::ColorRole::yellow:
      return "yellow";
    case ui::ColorRole::grey:
      return "grey";
    case ui::ColorRole::knob:
      return "knob";
  }
  // Reached only for a value outside the enumerators above.
  return "text";
}

// Keeps the model's signals minimal so views keep their delegates. Example: rows keyed A, B, C, A
// assigned C, A, D. The first pass keeps the first A and C and removes the second A, then B. The
// second pass moves C up to place 0, finds A already at place 1, and inserts D at place 2. Four
// rows became three, so countChanged fires.
void RowsModel::assign(QList<QVariantMap> rows) {
  const int before = count();
  // Rows whose key is no longer wanted go first, each run of them at once. A key that is
  // wanted n times keeps its first n rows.
  QHash<QString, int> wanted;
  for (const auto& row : rows) {
    ++wanted[key_of(row)];
  }
  QList<bool> kept(rows_.size());
  for (qsizetype row = 0; row < rows_.size(); ++row) {
    auto found = wanted.find(key_of(rows_[row]));
    // The post-decrement lets the first n matching rows pass while the count stays positive; later
    // ones see zero or less.
    kept[row] = found != wanted.end() && found.value()-- > 0;
  }
  // Working from the end keeps the earlier indices valid, and a whole contiguous run is removed
  // with one pair of signals.
  for (auto row = rows_.size(); row > 0;) {
    if (kept[--row]) {
      continue;
    }
    auto first = row;
    while (first > 0 && !kept[first - 1]) {
      --first;
    }
    beginRemoveRows({}, static_cast<int>(first), static_cast<int>(row));
    rows_.remove(first, row - first + 1);
    endRemoveRows();
    row = first;
  }
  // Then, place by place: the row already there, one moved up from further down, or a new one.
  for (qsizetype place = 0; place < rows.size(); ++place) {
    const QString key = key_of(rows[place]);
    qsizetype at = place;
    // Places before this one are settled, so the search starts here; a key found nowhere further
    // down is inserted.
    while (at < rows_.size() && key_of(rows_[at]) != key) {
      ++at;
    }
    if (at == rows_.size()) {
      beginInsertRows({}, static_cast<int>(place), static_cast<int>(place));
      rows_.insert(place, std::move(rows[place]));
      endInsertRows();
      continue;
    }
    if (at != place) {
      beginMoveRows({}, static_cast<int>(at), static_cast<int>(at), {}, static_cast<int>(place));
      rows_.move(at, place);
      endMoveRows();
    }
    // Only a row whose content differs reports dataChanged.
    if (rows_[place] != rows[place]) {
      rows_[place] = std::move(rows[place]);
      const auto changed = index(static_cast<int>(place));
      emit dataChanged(changed, changed);
    }
  }
  if (count() != before) {
    emit countChanged();
  }
}

// A flat list: any valid parent has no children.
int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  // Only Qt::UserRole carries data, exposed to QML as "item" by roleNames; any other role or an
  // out-of-range row gives an empty variant.
  if (!index.isValid() || index.row() >= count() || role != Qt::UserRole) {
    return {};
  }
  return rows_[index.row()];
}

QHash<int, QByteArray> RowsModel::roleNames() const { return {{Qt::UserRole, "item"}}; }

MainViewAdapter::MainViewAdapter(ViewIntents intents, QObject* parent)
    : QObject(parent), intents_(std::move(intents)), appearance_(system_appearance()),
      palette_(palette_map(ui::Palette::of(appearance_))) {
  // Without an application object there are no palette change events to watch.
  if (qApp != nullptr) {
    qApp->installEventFilter(this);
  }
}

MainViewAdapter::~MainViewAdapter() = default;

void MainViewAdapter::set_content(const ui::MainViewContent& content) {
  // With no stored content, every section is built and signalled once.
  const bool first = !content_;
  if (first || content.header != content_->header) {
    header_ = to_variant(content.header);
    emit headerChanged();
  }
  if (first || content.banners != content_->banners) {
    // The model sends its own insert, move, remove and change signals.
    banners_.assign(to_rows(content.banners));
  }
  if (first || content.message != content_->message) {
    has_message_ = content.message.has_value();
    message_ = to_qstring(content.message.value_or(""));
    emit messageChanged();
  }
  if (first || content.phones != content_->phones) {
    phones_.assign(to_rows(content.phones));
  }
  if (first || content.detected_note != content_->detected_note) {
    detected_note_ = to_qstring(content.detected_note.value_or(""));
    emit detectedNoteChanged();
  }
  if (first || content.setup != content_->setup) {
    // The steps are rows of their own: a change elsewhere in the panel leaves them be, and
    // while no panel is shown they stay as they were.
    if (content.setup) {
      steps_.assign(to_rows(content.setup->steps));
    }
    has_setup_ = content.setup.has_value();
    // When no panel is shown, the map is built from a default panel and has_setup_ is false.
    setup_ = to_variant(content.setup.value_or(ui::SetupPanel{}));
    emit setupChanged();
  }
  if (first || content.footer != content_->footer) {
    footer_ = to_variant(content.footer);
    emit footerChanged();
  }
  // Stored only after all comparisons, which read the previous content.
  content_ = content;
}

void MainViewAdapter::force_appearance(std::optional<ui::Appearance> appearance) {
  // Applied at once; passing nullopt returns to the system appearance.
  forced_ = appearance;
  follow_appearance();
}

bool MainViewAdapter::dark() const {
  // Both dark appearances count as dark.
  return appearance_ == ui::Appearance::dark || appearance_ == ui::Appearance::vibrant_dark;
}

QVariantMap MainViewAdapter::geometry() const {
  const auto& copy = ui::copy_row_geometry;
  const auto& banner = ui::banner_geometry;
  const auto& step = ui::step_row_geometry;
  // Built afresh on each call, so the font lookups reflect the fonts available at that moment.
  return {
      {"toggle",
       QVariantMap{{"normalOn", to_variant(ui::toggle_geometry(true, false))},
                   {"normalOff", to_variant(ui::toggle_geometry(false, false))},
                   {"smallOn", to_variant(ui::toggle_geometry(true, true))},
                   {"smallOff", to_variant(ui::toggle_geometry(false, true))}}},
      {"copyRow", QVariantMap{{"gap", copy.gap},
                              {"labelWidth", copy.label_width},
                              {"labelSize", copy.label_size},
                              {"valueFamily", mono_family()},
                              {"valueSize", copy.value_size},
                              {"buttonPadding", copy.button_padding},
                              {"buttonRadius", copy.button_radius},
                              {"icon", copy.icon}}},
      {"banner", QVariantMap{{"marginHorizontal", banner.margin_horizontal},
                             {"marginBottom", banner.margin_bottom},
                             {"radius", banner.radius},
                             {"padding", banner.padding},
                             {"gap", banner.gap},
                             {"icon", banner.icon},
                             {"textSize", banner.text_size},
                             {"fixText", to_qstring(ui::fix_text)},
                             {"fixPaddingHorizontal", banner.fix_padding_horizontal},
                             {"fixPaddingVertical", banner.fix_padding_vertical},
                             {"fixRadius", banner.fix_radius}}},
      {"step", QVariantMap{{"gap", step.gap},
                           {"disc", step.disc},
                           {"discTopMargin", step.disc_top_margin},
                           {"numberSize", step.number_size},
                           {"numberWeight", step.number_weight}}},
      {"spinner", QVariantMap{{"id", to_qstring(ui::spinner_id)},
                              {"period", static_cast<int>(ui::spinner_period.count())}}},
      {"uiFamily", QGuiApplication::font().family()},
  };
}

// Each QML call becomes a ViewAction sent through act.
void MainViewAdapter::setTunnel(bool on) { act({ViewAction::SetTunnel{.on = on}}); }

void MainViewAdapter::forget(const QString& udid) { act({ViewAction::Forget{.udid = udid.toStdString()}}); }

void MainViewAdapter::fixRouting() { act({ViewAction::FixRouting{}}); }

void MainViewAdapter::installCli() { act({ViewAction::InstallCli{}}); }

void MainViewAdapter::setOpenAtLogin(bool on) { act({ViewAction::SetOpenAtLogin{.on = on}}); }

void MainViewAdapter::copy(const QString& value) {
  // Without a copy intent the request is dropped.
  if (intents_.copy) {
    intents_.copy(value.toStdString());
  }
}

void MainViewAdapter::act(ViewAction action) {
  // Without an act intent every action is dropped.
  if (intents_.act) {
    intents_.act(std::move(action));
  }
}

bool MainViewAdapter::eventFilter(QObject* watched, QEvent* event) {
  // Only the application's own palette changes matter here.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    follow_appearance();
  }
  return QObject::eventFilter(watched, event);
}

void MainViewAdapter::follow_appearance() {
  // A forced appearance wins over the system one; the palette is rebuilt and signalled only when
  // the appearance actually changes.
  const auto next = forced_.value_or(system_appearance());
  if (next != appearance_) {
    appearance_ = next;
    palette_ = palette_map(ui::Palette::of(appearance_));
    emit paletteChanged();
  }
}

}  // namespace lanternquill::app
