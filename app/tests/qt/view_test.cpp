// The main view as QML draws it: its element ids, what their clicks raise, the switches, the
// copy mark, the palettes and the spinner, in an offscreen window.
#include "qt/detail/view_adapter.hpp"
#include "qt_support.hpp"
#include "states.hpp"

#include "ui/widgets.hpp"

#include <QClipboard>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPalette>
#include <QPointer>
#include <QQmlProperty>

#include <algorithm>
#include <cmath>

namespace lanternquill::testing {
namespace {

using namespace std::chrono_literals;

QColor colour_of(QQuickItem* item) { return item->property("color").value<QColor>(); }

QString icon_source(QQuickItem* button) {
  for (auto* child : button->childItems()) {
    const auto source = child->property("source");
    if (source.isValid()) {
      return source.toUrl().toString();
    }
  }
  return {};
}

QString hex(ui::Rgba colour) { return app::to_qcolor(colour).name(QColor::HexRgb).mid(1); }

class View : public ShellTest {};

TEST_F(View, LoadsWithoutWarningAndShowsEveryElementId) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::vector<QString> ids;
    std::vector<QString> absent;
  };
  const auto state = warnings();
  const auto online = one_ready_phone_online();
  const std::vector<Case> cases{
      {"no phone",
       no_phone(),
       {"tunnel-switch", "login-switch", "install-cli", "spinner"},
       {"phones", "fix-0"}},
      {"warnings",
       state,
       {"phones", "tunnel-switch", "login-switch", "install-cli", "spinner", "fix-0", "fix-1",
        "forget-" + QString::fromStdString(state.phones[1].udid), "copy-" + QString::fromStdString(state.phones[0].httpURL),
        "copy-" + QString::fromStdString(state.phones[1].socksURL)},
       {"forget-" + QString::fromStdString(state.phones[0].udid), "fix-2"}},
      {"online",
       online,
       {"phones", "copy-" + QString::fromStdString(*online.phones[0].tunnelURL)},
       {"spinner", "forget-" + QString::fromStdString(online.phones[0].udid)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.snapshot);
    // Items of rows that went away are deleted by the next turns of the event loop.
    spin_until([&] {
      return std::all_of(c.ids.begin(), c.ids.end(), [&](const auto& id) { return !find_visible(shown, id).empty(); }) &&
             std::all_of(c.absent.begin(), c.absent.end(), [&](const auto& id) { return find_visible(shown, id).empty(); });
    });
    for (const auto& id : c.ids) {
      EXPECT_FALSE(find_visible(shown, id).empty()) << id.toStdString();
    }
    for (const auto& id : c.absent) {
      EXPECT_TRUE(find_visible(shown, id).empty()) << id.toStdString();
    }
  }
}

TEST_F(View, ClicksRaiseTheirActionsAndRepliesBecomeTheMessage) {
  desktop->login_enabled = false;
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  auto state = warnings();
  publish(state);

  click(find_item(shown, "tunnel-switch"));
  click(find_item(shown, "forget-" + QString::fromStdString(state.phones[1].udid)));
  click(find_item(shown, "fix-1"));
  ASSERT_EQ(engine->calls.size(), 3U);
  EXPECT_EQ(engine->calls[0].request, (ControlRequest{ControlRequest::Tunnel{false}})) << "the opposite of what it shows";
  EXPECT_EQ(engine->calls[1].request, (ControlRequest{ControlRequest::Forget{state.phones[1].udid}}));
  EXPECT_EQ(engine->calls[2].request, (ControlRequest{ControlRequest::FixRouting{}}));

  state.tunnelOn = false;
  publish(state);
  click(find_item(shown, "tunnel-switch"));
  click(find_item(shown, "fix-0"));
  ASSERT_EQ(engine->calls.size(), 5U);
  EXPECT_EQ(engine->calls[3].request, (ControlRequest{ControlRequest::Tunnel{true}}));
  EXPECT_EQ(engine->calls[4].request, (ControlRequest{ControlRequest::FixRouting{}}));

  // The reply's text comes back through the main thread as the message line.
  ControlResponse repaired;
  repaired.message = "Moved iPhone USB below Wi-Fi.";
  engine->calls[2].done(repaired);
  ASSERT_TRUE(spin_until([&] { return shell().adapter().message() == "Moved iPhone USB below Wi-Fi."; }));
  EXPECT_TRUE(shell().adapter().hasMessage());

  desktop->login_enabled = true;  // what the system reads back after the switch
  click(find_item(shown, "login-switch"));
  EXPECT_EQ(desktop->asked, std::vector<bool>{true});
  EXPECT_FALSE(shell().adapter().hasMessage()) << "a successful switch clears the message";
  ASSERT_TRUE(shell().adapter().footer()["openAtLogin"].toBool());
  click(find_item(shown, "login-switch"));
  EXPECT_EQ(desktop->asked, (std::vector<bool>{true, false}));

  desktop->install_result = std::string("Installed.");
  click(find_item(shown, "install-cli"));
  ASSERT_TRUE(spin_until([&] { return shell().adapter().message() == "Installed."; }));
  EXPECT_EQ(desktop->installs, 1);

  const auto http = state.phones[0].httpURL;
  click(find_item(shown, "copy-" + QString::fromStdString(http)));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), http);
}

TEST_F(View, SwitchesPlaceTheirKnobs) {
  desktop->login_enabled = false;
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  auto state = one_ready_phone_online();
  publish(state);
  const auto palette = ui::Palette::light();
  struct Case {
    const char* id;
    bool on;
    bool small;
  };
  for (const auto& c : {Case{"tunnel-switch", true, false}, Case{"login-switch", false, true}}) {
    SCOPED_TRACE(c.id);
    auto* track = find_item(shown, c.id);
    ASSERT_NE(track, nullptr);
    const auto expected = ui::toggle_geometry(c.on, c.small);
    EXPECT_EQ(track->width(), expected.width);
    EXPECT_EQ(track->height(), expected.height);
    EXPECT_EQ(colour_of(track), app::to_qcolor(palette.color(c.on ? ui::ColorRole::accent : ui::ColorRole::control)));
    QQuickItem* knob = nullptr;
    for (auto* child : track->childItems()) {
      knob = child->objectName() == "knob" ? child : knob;
    }
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(knob->x(), c.on ? (c.small ? 13 : 16) : 2);
    EXPECT_EQ(knob->y(), 2);
    EXPECT_EQ(knob->width(), c.small ? 11 : 14);
    EXPECT_EQ(knob->height(), c.small ? 11 : 14);
    EXPECT_EQ(colour_of(knob), QColor(Qt::white));
  }
  state.tunnelOn = false;
  publish(state);
  auto* track = find_item(shown, "tunnel-switch");
  ASSERT_TRUE(spin_until([&] { return colour_of(track) == app::to_qcolor(palette.control); }));
  for (auto* child : track->childItems()) {
    if (child->objectName() == "knob") {
      EXPECT_EQ(child->x(), 2) << "off: the knob jumps to the left";
    }
  }
}

TEST_F(View, TheCopiedRowShowsTheCheckMarkUntilItClears) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  const auto state = one_ready_phone_online();
  publish(state);
  const auto http = "copy-" + QString::fromStdString(state.phones[0].httpURL);
  const auto socks = "copy-" + QString::fromStdString(state.phones[0].socksURL);
  const auto palette = ui::Palette::light();
  EXPECT_TRUE(icon_source(find_item(shown, http)).endsWith("/icons/copy.svg"));

  click(find_item(shown, http));
  ASSERT_TRUE(spin_until([&] { return icon_source(find_item(shown, http)).endsWith("/icons/check.svg"); }));
  EXPECT_EQ(icon_source(find_item(shown, http)), "image://icon/" + hex(palette.green) + "/icons/check.svg");
  EXPECT_EQ(icon_source(find_item(shown, socks)), "image://icon/" + hex(palette.secondary).prepend("99") + "/icons/copy.svg")
      << "another row keeps its copy icon";
  EXPECT_TRUE(spin_until([&] { return icon_source(find_item(shown, http)).endsWith("/icons/copy.svg"); }))
      << "the mark clears after a second and a half";
}

// The colour of `window` at one point.
QColor sample(QQuickWindow* window, QPoint at) {
  const QImage image = grab(window);
  return image.pixelColor(at * window->devicePixelRatio());
}

// `top` drawn over the opaque `under`.
QColor over(ui::Rgba top, const QColor& under) {
  const double alpha = top.alpha / 255.0;
  const auto mix = [alpha](std::uint8_t channel, int ground) {
    return static_cast<int>(std::lround(channel * alpha + ground * (1 - alpha)));
  };
  return {mix(top.red, under.red()), mix(top.green, under.green()), mix(top.blue, under.blue())};
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

TEST_F(View, SampledColoursFollowTheAppearance) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  publish(one_ready_phone_online());
  // Bare background below the card, and the card's own padding.
  const QPoint background(240, 300);
  const QPoint card(20, 100);
  struct Case {
    ui::Appearance appearance;
    ui::Palette palette;
    QColor ground;
  };
  std::vector<QColor> seen;
  for (const auto& c : {Case{ui::Appearance::light, ui::Palette::light(), Qt::white},
                        Case{ui::Appearance::dark, ui::Palette::dark(), Qt::black}}) {
    SCOPED_TRACE(c.ground.name().toStdString());
    shell().adapter().force_appearance(c.appearance);
    const QColor behind = over(c.palette.background, c.ground);
    const QColor drawn = sample(shown, background);
    EXPECT_TRUE(near(drawn, behind)) << drawn.name().toStdString() << " for " << behind.name().toStdString();
    const QColor on_card = sample(shown, card);
    EXPECT_TRUE(near(on_card, over(c.palette.card, behind)))
        << on_card.name().toStdString() << " for " << over(c.palette.card, behind).name().toStdString();
    seen.push_back(drawn);
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(View, FollowsTheSystemPaletteUnlessForced) {
  setup.appearance.reset();
  const QPalette before = QGuiApplication::palette();
  QPalette light = before;
  light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  QGuiApplication::setPalette(light);
  auto& adapter = shell().adapter();
  EXPECT_FALSE(adapter.dark());
  QPalette dark = before;
  dark.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2A));
  QGuiApplication::setPalette(dark);
  EXPECT_TRUE(spin_until([&] { return adapter.dark(); })) << "a change of the system's palette is followed";
  adapter.force_appearance(ui::Appearance::light);
  EXPECT_FALSE(adapter.dark());
  QGuiApplication::setPalette(before);
}

TEST_F(View, TheSpinnerTurnsOnceASecondLinearlyForEver) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  publish(no_phone());
  const auto spinners = find_visible(shown, "spinner");
  ASSERT_EQ(spinners.size(), 1U);
  auto* spinner = spinners.front();
  QObject* animation = spinner->findChild<QObject*>("spin");
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->property("duration").toInt(), 1000);
  EXPECT_EQ(animation->property("loops").toInt(), -1) << "for ever";
  EXPECT_EQ(animation->property("from").toDouble(), 0);
  EXPECT_EQ(animation->property("to").toDouble(), 360);
  EXPECT_EQ(QQmlProperty::read(animation, "easing.type").toInt(), QEasingCurve::Linear);

  // It turns forwards, frame after frame; over more than a second about one turn per second.
  QElapsedTimer clock;
  clock.start();
  double turned = 0;
  double last = spinner->rotation();
  int moves = 0;
  while (clock.elapsed() < 1500) {
    spin_for(20ms);
    const double now = spinner->rotation();
    const double step = std::fmod(now - last + 360, 360);
    EXPECT_LT(step, 300) << "never backwards";
    moves += step > 0 ? 1 : 0;
    turned += step;
    last = now;
  }
  const double per_second = turned / 360 / (static_cast<double>(clock.elapsed()) / 1000);
  EXPECT_GT(moves, 5);
  EXPECT_GT(per_second, 0.4);
  EXPECT_LT(per_second, 2.5);
}


// `item`'s bounds in `within`'s coordinates.
QRectF bounds_in(QQuickItem* item, QQuickItem* within) {
  return item->mapRectToItem(within, QRectF(0, 0, item->width(), item->height()));
}

// The card (the list's delegate) that holds `item`.
QQuickItem* card_of(QQuickItem* item) {
  auto* list = item;
  while (list != nullptr && list->objectName() != "phones") {
    list = list->parentItem();
  }
  auto* card = item;
  while (card != nullptr && card->parentItem() != nullptr && card->parentItem()->parentItem() != list) {
    card = card->parentItem();
  }
  return card;
}

// Long names at every width down to the minimum: each name is one line, cut with "…" when it
// does not fit, and the card's status, its Forget and its copy buttons stay inside the card.
TEST_F(View, LongNamesAreCutToOneLineAndTheControlsStayInTheCard) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  const auto state = long_names();
  publish(state);
  int cut_names = 0;
  for (const int width : {app::window_size.width, app::window_minimum.width}) {
    SCOPED_TRACE(width);
    shown->resize(width, app::window_minimum.height + 200);
    ASSERT_TRUE(spin_until([&] { return shown->contentItem()->width() == width; }));
    grab(shown);  // laid out and drawn
    for (const auto& phone : state.phones) {
      SCOPED_TRACE(phone.name);
      const auto forget = find_item(shown, "forget-" + QString::fromStdString(phone.udid));
      const auto http = find_item(shown, "copy-" + QString::fromStdString(phone.httpURL));
      ASSERT_NE(http, nullptr);
      auto* card = card_of(http);
      const QRectF inside = QRectF(0, 0, card->width(), card->height()).adjusted(13, 13, -13, -13);
      std::vector<QQuickItem*> controls{http, find_item(shown, "copy-" + QString::fromStdString(phone.socksURL))};
      QQuickItem* name = nullptr;
      QQuickItem* spacer = nullptr;
      for (auto* item : card->findChildren<QQuickItem*>()) {
        if (item->objectName() == "status" || (item->objectName() == "name")) {
          controls.push_back(item);
          name = item->objectName() == "name" ? item : name;
        }
        spacer = item->objectName() == "spacer" ? item : spacer;
      }
      if (phone.status != PhoneStatus::ready) {
        ASSERT_NE(forget, nullptr);
        controls.push_back(forget);
      }
      for (auto* control : controls) {
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(inside.contains(bounds_in(control, card)))
            << control->objectName().toStdString() << " at " << bounds_in(control, card).x() << "+"
            << bounds_in(control, card).width() << " in " << card->width();
      }
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->property("lineCount").toInt(), 1);
      EXPECT_FALSE(name->property("text").toString().contains('\n'));
      const bool cut = name->property("truncated").toBool();
      ASSERT_NE(spacer, nullptr);
      if (cut) {
        EXPECT_LT(spacer->width(), 1) << "cut while there was room";
      }
      if (phone.name.size() < 10) {
        EXPECT_FALSE(cut) << "a short name is never cut";
      }
      cut_names += cut ? 1 : 0;
    }
  }
  EXPECT_GE(cut_names, 2) << "the longest name is cut at both widths";
}


// Forgetting the first phone removes its card only: the other cards stay the same items, so
// what they show (a copy's check mark) stays with them.
TEST_F(View, ForgettingAPhoneRemovesItsCardAndLeavesTheOthers) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  auto state = many_phones();
  publish(state);
  const auto second_http = "copy-" + QString::fromStdString(state.phones[1].httpURL);
  QPointer<QQuickItem> second = find_item(shown, second_http);
  ASSERT_FALSE(second.isNull());
  QPointer<QQuickItem> second_card = card_of(second);
  shell().view().copied = state.phones[1].httpURL;  // marked, with no timer to clear it
  shell().view().ask_redraw();
  ASSERT_TRUE(spin_until([&] { return icon_source(second).endsWith("/icons/check.svg"); }));

  state.phones.erase(state.phones.begin());
  publish(state);
  ASSERT_TRUE(spin_until([&] { return find_visible(shown, "copy-" + QString::fromStdString(many_phones().phones[0].httpURL)).empty(); }));
  EXPECT_EQ(find_item(shown, second_http), second.data()) << "the same card, not another one rewritten";
  EXPECT_EQ(card_of(find_item(shown, second_http)), second_card.data());
  EXPECT_TRUE(icon_source(second).endsWith("/icons/check.svg")) << "its check mark stays";
}

// The list's scroll mark, as the window shows it: inside the list's visible area.
QQuickItem* visible_scroll_mark(QQuickItem* list) {
  for (auto* child : list->childItems()) {
    if (child->objectName() == "scroll-mark" && child->isVisible()) {
      const QRectF mark = bounds_in(child, list);
      return QRectF(0, 0, list->width(), list->height()).contains(mark) && mark.height() > 0 ? child : nullptr;
    }
  }
  return nullptr;
}

// Whenever the list does not fit, its scroll mark shows where it stands; once the last card is
// forgotten while the list is scrolled to its end, no card stays cut without the mark.
TEST_F(View, TheScrollMarkShowsWheneverTheListOverflowsAndNoCardStaysCutWithoutIt) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  shown->resize(app::window_minimum.width, app::window_minimum.height);
  ASSERT_TRUE(spin_until([&] { return shown->contentItem()->height() == app::window_minimum.height; }));
  auto state = many_phones();
  publish(state);
  auto* list = find_item(shown, "phones");
  ASSERT_NE(list, nullptr);
  const auto settled = [&] {
    return spin_until([&] { return !list->property("moving").toBool() && !list->property("flicking").toBool(); });
  };
  ASSERT_TRUE(spin_until([&] { return visible_scroll_mark(list) != nullptr; })) << "at the top";
  const auto overflows = [&] {
    return list->property("contentHeight").toDouble() + list->property("bottomMargin").toDouble() > list->height() + 0.5;
  };
  const auto at_top = [&] {
    return std::abs(list->property("contentY").toDouble() - list->property("originY").toDouble()) < 0.5;
  };
  // Five cards, then four, three, two: each time scrolled to the end, the last one forgotten.
  while (state.phones.size() > 1) {
    SCOPED_TRACE(state.phones.size());
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(settled());
    if (overflows()) {
      EXPECT_NE(visible_scroll_mark(list), nullptr) << "scrolled to the end";
    }
    state.phones.pop_back();
    publish(state);
    EXPECT_TRUE(spin_until([&] { return settled() && (visible_scroll_mark(list) != nullptr || at_top()); }))
        << "cut cards without the mark";
    if (overflows()) {
      EXPECT_NE(visible_scroll_mark(list), nullptr);
    }
  }
}


// The set-up panel under two warnings: at the window's size it fits, centred, without a scroll
// mark; at the minimum size only its own area shrinks: it stays between the banners and the
// footer, clips what does not fit and shows the scroll mark.
TEST_F(View, TheSetupPanelStaysBetweenTheBannersAndTheFooterAndScrollsWhenTooSmall) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  publish(no_phone_two_warnings());
  struct Case {
    QSize size;
    bool scrolls;
  };
  for (const auto& c : {Case{{app::window_size.width, app::window_size.height + 120}, false},
                        Case{{app::window_minimum.width, app::window_minimum.height}, true}}) {
    SCOPED_TRACE(c.size.height());
    shown->resize(c.size);
    ASSERT_TRUE(spin_until([&] { return shown->contentItem()->size() == QSizeF(c.size); }));
    grab(shown);
    auto* root = shown->contentItem();
    auto* panel = find_item(shown, "setup");
    auto* banners = find_item(shown, "banners");
    auto* footer = find_item(shown, "login-switch");
    ASSERT_TRUE(panel != nullptr && banners != nullptr && footer != nullptr);
    const QRectF area = bounds_in(panel, root);
    EXPECT_GE(area.top(), bounds_in(banners, root).bottom() - 0.5) << "below the banners";
    EXPECT_LE(area.bottom(), bounds_in(footer, root).top()) << "above the footer";
    EXPECT_TRUE(panel->clip());
    EXPECT_EQ(visible_scroll_mark(panel) != nullptr, c.scrolls);
    if (!c.scrolls) {
      // Everything of the panel inside its area, the waiting row too.
      EXPECT_TRUE(area.contains(bounds_in(find_item(shown, "waiting"), root)));
    }
  }
}

}  // namespace
}  // namespace lanternquill::testing
