// The shell around the view: the main window's options and its re-show, the engine watch, the
// tray's menu, icon and events, the adapter's change signals and the tinted icons.
#include "main/startup.hpp"
#include "qt/detail/icon_provider.hpp"
#include "qt/detail/renderer.hpp"
#include "qt/detail/tray.hpp"
#include "qt/detail/view_adapter.hpp"
#include "qt_support.hpp"
#include "states.hpp"
#include "support/temp_dir.hpp"

#include <QPainter>
#include <QScreen>
#include <QAbstractItemModelTester>
#include <QDir>
#include <QSignalSpy>

#include <fstream>
#include <thread>

namespace lanternquill::testing {
namespace {

using namespace std::chrono_literals;

class Window : public ShellTest {};

TEST_F(Window, OpensCentredAtItsSizeAndIsBroughtForwardNotDuplicated) {
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->title(), "LanternQuill");
  EXPECT_EQ(shown->size(), QSize(480, 520));
  EXPECT_EQ(shown->minimumSize(), QSize(460, 440));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((shown->geometry().center() - area.center()).manhattanLength(), 1);
  EXPECT_TRUE(shown->isVisible());

  desktop->installed = true;  // read again only for a new window
  shell().show_main_window();
  EXPECT_EQ(shell().window(), shown);
  EXPECT_FALSE(shell().adapter().footer()["cliInstalled"].toBool());
  int windows = 0;
  for (auto* top : QGuiApplication::topLevelWindows()) {
    windows += top->isVisible() ? 1 : 0;
  }
  EXPECT_EQ(windows, 1);
}

TEST_F(Window, AfterACloseANewWindowOpensOnTheSameView) {
  auto* first = window();
  ASSERT_NE(first, nullptr);
  publish(one_ready_phone_online());
  shell().view().message = "Moved iPhone USB below Wi-Fi.";
  shell().view().ask_redraw();
  QPointer<QQuickWindow> closed(first);
  first->close();
  EXPECT_EQ(shell().window(), nullptr);
  ASSERT_TRUE(spin_until([&] { return closed.isNull(); })) << "a closed window is deleted";

  desktop->installed = true;
  desktop->login_enabled = true;
  auto* second = window();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->size(), QSize(480, 520));
  EXPECT_EQ(shell().adapter().message(), "Moved iPhone USB below Wi-Fi.") << "the view's state is kept";
  EXPECT_EQ(shell().adapter().phones()->count(), 1);
  EXPECT_TRUE(shell().adapter().footer()["cliInstalled"].toBool()) << "the flags are read for a new window";
  EXPECT_TRUE(shell().adapter().footer()["openAtLogin"].toBool());
  EXPECT_NE(find_item(second, "phones"), nullptr);
}

TEST_F(Window, AFailureToOpenIsPrintedAndTriedAgainLater) {
  setup.main_window_url = "qrc:/no/such/window.qml";
  ::testing::internal::CaptureStderr();
  shell().show_main_window();
  shell().show_main_window();
  const auto said = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "lanternquill: cannot open the window: the main view cannot be loaded: qrc:/no/such/window.qml: No such file or "
      "directory\n";
  EXPECT_EQ(said, line + line);
  EXPECT_EQ(shell().window(), nullptr);
}

TEST_F(Window, TheReopenHandlerShowsTheWindowFromAnyThread) {
  const auto reopen = shell().reopen_handler();
  std::thread([reopen] { reopen(); }).join();
  EXPECT_EQ(shell().window(), nullptr) << "only through the main thread's event loop";
  ASSERT_TRUE(spin_until([&] { return shell().window() != nullptr; }));
}

class Watch : public ShellTest {};

TEST_F(Watch, ABurstOfPublicationsEndsShowingTheLatest) {
  shell();
  ASSERT_TRUE(spin_until([&] { return published.takes() > 0; })) << "the first pass runs at once";
  // The main thread is busy meanwhile: nothing of the burst is taken while it lasts.
  std::thread([this] {
    for (int attempt = 0; attempt <= 200; ++attempt) {
      auto next = warnings();
      next.tunnel = TunnelStatus{TunnelStatus::Failed{"attempt " + std::to_string(attempt)}};
      published.publish(next);
    }
  }).join();
  const int before = published.takes();
  ASSERT_TRUE(spin_until([&] { return shell().adapter().header()["remoteStatus"] == "Retrying: attempt 200"; }));
  spin_for(50ms);
  EXPECT_LE(published.takes() - before, 2) << "the burst is taken as its latest state";
  EXPECT_EQ(shell().adapter().banners()->count(), 2);
  EXPECT_EQ(shell().adapter().phones()->count(), 2);
}

TEST_F(Watch, WithoutAnEngineTheViewKeepsTheEmptySnapshot) {
  setup.follow = nullptr;
  setup.engine = nullptr;
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shell().view().snapshot, Snapshot{});
  EXPECT_TRUE(shell().adapter().hasSetup());
  click(find_item(shown, "tunnel-switch"));  // dropped: no engine
  EXPECT_TRUE(engine->calls.empty());
}

class Adapter : public QtTest {};

TEST_F(Adapter, SignalsOnlyWhatChanged) {
  app::MainViewAdapter adapter({});
  const auto first = ui::main_view_content(warnings(), std::nullopt, std::nullopt, {}, "relay.example.net");
  adapter.set_content(first);
  QSignalSpy header(&adapter, &app::MainViewAdapter::headerChanged);
  QSignalSpy message(&adapter, &app::MainViewAdapter::messageChanged);
  QSignalSpy setup(&adapter, &app::MainViewAdapter::setupChanged);
  QSignalSpy footer(&adapter, &app::MainViewAdapter::footerChanged);
  QSignalSpy rows(adapter.phones(), &app::RowsModel::dataChanged);
  QSignalSpy count(adapter.phones(), &app::RowsModel::countChanged);
  QSignalSpy banners(adapter.banners(), &app::RowsModel::dataChanged);

  const auto socks = warnings().phones[1].socksURL;
  adapter.set_content(ui::main_view_content(warnings(), std::string("Done."), socks, {}, "relay.example.net"));
  EXPECT_EQ(message.count(), 1);
  EXPECT_EQ(adapter.message(), "Done.");
  ASSERT_EQ(rows.count(), 1) << "only the card with the copied value";
  EXPECT_EQ(rows.front().front().value<QModelIndex>().row(), 1);
  EXPECT_TRUE(adapter.phones()->rows()[1]["socks"].toMap()["copied"].toBool());
  EXPECT_EQ(header.count() + setup.count() + footer.count() + count.count() + banners.count(), 0);

  auto fewer = warnings();
  fewer.phones.pop_back();
  adapter.set_content(ui::main_view_content(fewer, std::string("Done."), socks, {}, "relay.example.net"));
  EXPECT_EQ(count.count(), 1);
  EXPECT_EQ(adapter.phones()->count(), 1);
  EXPECT_EQ(header.count(), 1) << "the summary counts one phone less";
  EXPECT_EQ(message.count(), 1);
}

// Rows are matched by key: a row that stays keeps its place in the model (signalled only when
// its contents changed), a row that goes is removed, a new one is inserted where it stands, and
// one that changed place is moved. Nothing is ever reset.
TEST_F(Adapter, RowsAreKeptRemovedInsertedAndMovedByKey) {
  using Rows = std::vector<std::pair<const char*, int>>;  // key, contents
  struct Case {
    const char* name;
    Rows before;
    Rows after;
    std::vector<std::string> signalled;
  };
  const Case cases[] = {
      {"the first goes", {{"A", 1}, {"B", 1}, {"C", 1}}, {{"B", 1}, {"C", 1}}, {"remove 0-0"}},
      {"the last goes", {{"A", 1}, {"B", 1}, {"C", 1}}, {{"A", 1}, {"B", 1}}, {"remove 2-2"}},
      {"two apart go", {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}}, {{"B", 1}, {"D", 1}}, {"remove 2-2", "remove 0-0"}},
      {"one comes in the middle", {{"A", 1}, {"C", 1}}, {{"A", 1}, {"B", 1}, {"C", 1}}, {"insert 1-1"}},
      {"one changes in place", {{"A", 1}, {"B", 1}}, {{"A", 1}, {"B", 2}}, {"change 1"}},
      {"the last comes first", {{"A", 1}, {"B", 1}, {"C", 1}}, {{"C", 1}, {"A", 1}, {"B", 1}}, {"move 2 to 0"}},
      {"moved and changed", {{"A", 1}, {"B", 1}}, {{"B", 2}, {"A", 1}}, {"move 1 to 0", "change 0"}},
      {"all replaced", {{"A", 1}, {"B", 1}}, {{"C", 1}}, {"remove 0-1", "insert 0-0"}},
      {"nothing changes", {{"A", 1}, {"B", 1}}, {{"A", 1}, {"B", 1}}, {}},
      {"from none", {}, {{"A", 1}, {"B", 1}}, {"insert 0-0", "insert 1-1"}},
      {"a key twice", {{"A", 1}}, {{"A", 1}, {"A", 2}}, {"insert 1-1"}},
  };
  const auto maps = [](const Rows& rows) {
    QList<QVariantMap> list;
    for (const auto& [key, contents] : rows) {
      list.push_back({{"udid", key}, {"contents", contents}});
    }
    return list;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::RowsModel model("udid");
    model.assign(maps(c.before));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<std::string> seen;
    const auto range = [](int first, int last) { return std::to_string(first) + "-" + std::to_string(last); };
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
      seen.push_back("remove " + range(first, last));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      seen.push_back("insert " + range(first, last));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [&](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                       seen.push_back("move " + std::to_string(first) + " to " + std::to_string(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex&) {
      seen.push_back("change " + std::to_string(from.row()));
    });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { seen.emplace_back("reset"); });
    model.assign(maps(c.after));
    EXPECT_EQ(seen, c.signalled);
    EXPECT_EQ(model.rows(), maps(c.after));
  }
}

TEST(Tray, AnswersEachEvent) {
  struct Case {
    app::TrayEvent event;
    app::TrayAnswer answer;
  };
  for (const auto& c : std::vector<Case>{{{}, app::TrayAnswer::show_window},
                                         {{"open"}, app::TrayAnswer::show_window},
                                         {{"quit"}, app::TrayAnswer::quit},
                                         {{"summary"}, app::TrayAnswer::nothing},
                                         {{"warning-0"}, app::TrayAnswer::nothing},
                                         {{"Open"}, app::TrayAnswer::nothing}}) {
    SCOPED_TRACE(c.event.id.value_or("(the icon)"));
    EXPECT_EQ(app::answer(c.event), c.answer);
  }
}

class TrayMenu : public QtTest {};

TEST_F(TrayMenu, IsBuiltFromTheItemsAndPostsTheChosenOnes) {
  QMenu menu;
  std::vector<app::TrayEvent> chosen;
  const auto post = [&chosen](const app::TrayEvent& event) { chosen.push_back(event); };
  app::fill_menu(menu, ui::tray_menu(no_phone()), post);
  app::fill_menu(menu, ui::tray_menu(warnings()), post);  // replaced as a whole
  const auto actions = menu.actions();
  std::vector<std::string> ids;
  for (auto* action : actions) {
    ids.push_back(action->objectName().toStdString());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"summary", "warning-0", "warning-1", "open", "quit"}));
  EXPECT_EQ(actions[0]->text(), "1 of 2 iPhones ready");
  EXPECT_TRUE(actions[1]->text().startsWith(QString::fromUtf8("\u26A0\uFE0E iPhone USB is above Wi-Fi")));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_TRUE(actions[3]->isEnabled());
  EXPECT_EQ(actions[4]->text(), "Quit LanternQuill");
  for (auto* action : actions) {
    action->trigger();
  }
  EXPECT_EQ(chosen, (std::vector<app::TrayEvent>{{"open"}, {"quit"}})) << "disabled items post nothing";
}

TEST_F(TrayMenu, HasNoTrayWhereThePlatformHasNone) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    GTEST_SKIP() << "this platform has a tray";
  }
  EXPECT_EQ(app::Tray::create("trayTemplate.png", [](const app::TrayEvent&) {}), nullptr);
}

TEST_F(TrayMenu, TheTemplateIconIsTintedAndAMissingOneShowsTheTitle) {
  TempDir dir;
  const auto file = dir.path() / "trayTemplate.png";
  {
    const auto image = app::tray_icon_png();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const QColor tint(0x33, 0x66, 0x99);
  const QIcon icon = app::tray_icon(file, "LanternQuill", {.ink = tint, .halo = std::nullopt});
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.isMask());
  const QImage drawn = icon.pixmap(36, 36).toImage().convertToFormat(QImage::Format_ARGB32);
  int opaque = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor pixel = drawn.pixelColor(x, y);
      if (pixel.alpha() == 255) {
        ++opaque;
        EXPECT_EQ(pixel.rgb(), tint.rgb());
      }
    }
  }
  EXPECT_GT(opaque, 20) << "the phone's outline is drawn";

  const QIcon title = app::tray_icon(dir.path() / "missingTemplate.png", "LanternQuill", {.ink = tint, .halo = std::nullopt});
  ASSERT_FALSE(title.isNull());
  const QSize size = title.availableSizes().value(0);
#if defined(__APPLE__)
  EXPECT_GT(size.width(), 2 * size.height()) << "the title text, not a square image";
#else
  // The square slot of an X11 tray: the title's capitals, large enough to read there.
  EXPECT_EQ(size.width(), size.height());
  const QImage slot = title.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
  QRect letters;
  for (int y = 0; y < slot.height(); ++y) {
    for (int x = 0; x < slot.width(); ++x) {
      if (slot.pixelColor(x, y).alpha() > 128) {
        letters |= QRect(x, y, 1, 1);
      }
    }
  }
  EXPECT_GE(letters.height(), 10) << "letters of at least 10 of the 22 pixels";
  EXPECT_GE(letters.width(), 14);
#endif
}

// The tray's picture over a light and a dark panel, in a light and a dark palette: wherever the
// palette and the panel disagree (a dark palette on a light panel), the picture still stands out.
TEST_F(TrayMenu, ThePictureStandsOutOnLightAndDarkPanelsInEitherPalette) {
  TempDir dir;
  const auto file = dir.path() / "trayTemplate.png";
  {
    const auto image = app::tray_icon_png();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const auto palette = [](QColor window, QColor text) {
    QPalette made;
    made.setColor(QPalette::Window, window);
    made.setColor(QPalette::WindowText, text);
    return made;
  };
  struct Case {
    const char* name;  // also the screenshot's
    QPalette palette;
    QColor panel;
  };
  const QPalette light = palette(QColor(0xEF, 0xEF, 0xEF), QColor(0x1D, 0x1D, 0x1F));
  const QPalette dark = palette(QColor(0x2A, 0x2A, 0x2A), QColor(0xF2, 0xF2, 0xF2));
  const Case cases[] = {{"tray-light-palette-light-panel", light, QColor(0xF2, 0xF2, 0xF2)},
                        {"tray-light-palette-dark-panel", light, QColor(0x20, 0x20, 0x20)},
                        {"tray-dark-palette-light-panel", dark, QColor(0xF2, 0xF2, 0xF2)},
                        {"tray-dark-palette-dark-panel", dark, QColor(0x20, 0x20, 0x20)}};
  ASSERT_TRUE(QDir().mkpath(LQ_SCREENSHOT_DIR));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& picture : {file, dir.path() / "missingTemplate.png"}) {
      SCOPED_TRACE(picture.filename().string());
      const QIcon icon = app::tray_icon(picture, "LanternQuill", app::tray_tint(c.palette));
      QImage shown(22, 22, QImage::Format_ARGB32);
      shown.fill(c.panel);
      QPainter painter(&shown);
      icon.paint(&painter, shown.rect());
      painter.end();
      int standing_out = 0;
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          standing_out += std::abs(qGray(shown.pixel(x, y)) - qGray(c.panel.rgb())) > 96 ? 1 : 0;
        }
      }
      EXPECT_GE(standing_out, 20) << "pixels that differ clearly from the panel";
      // As a person sees it, four times the size.
      const QString suffix = picture == file ? ".png" : "-title.png";
      shown.scaled(shown.size() * 4).save(QString(LQ_SCREENSHOT_DIR) + "/" + c.name + suffix);
    }
  }
}

// The picture is drawn again, in the new colours, whenever the application's palette changes.
TEST_F(TrayMenu, ThePictureFollowsThePalette) {
  TempDir dir;
  const QPalette before = QGuiApplication::palette();
  std::vector<QColor> inks;
  const app::TrayPicture picture(dir.path() / "missingTemplate.png", [&inks](const QIcon& icon) {
    const QImage image = icon.pixmap(36, 36).toImage().convertToFormat(QImage::Format_ARGB32);
    // The middle of the first opaque run of the middle row is ink.
    const int y = image.height() / 2;
    for (int x = 0; x + 2 < image.width(); ++x) {
      if (image.pixelColor(x, y).alpha() == 255 && image.pixelColor(x + 2, y).alpha() == 255) {
        inks.push_back(image.pixelColor(x + 1, y));
        return;
      }
    }
    inks.emplace_back();
  });
  ASSERT_EQ(inks.size(), 1U) << "drawn at once";
  QPalette changed = before;
  changed.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2A));
  changed.setColor(QPalette::WindowText, QColor(0xF2, 0xF2, 0xF2));
  QGuiApplication::setPalette(changed);
  ASSERT_TRUE(spin_until([&] { return inks.size() >= 2; }));
  EXPECT_EQ(inks.back().rgb(), QColor(0xF2, 0xF2, 0xF2).rgb());
  QGuiApplication::setPalette(before);
}

class Icons : public QtTest {};

TEST_F(Icons, AreDrawnInTheirColourOnlyAndUnknownPathsGiveNothing) {
  const QColor green(0x34, 0xC7, 0x59);
  const QImage check = app::tinted_icon("icons/check.svg", green, {28, 28}).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(check.size(), QSize(28, 28));
  int strokes = 0;
  for (int y = 0; y < check.height(); ++y) {
    for (int x = 0; x < check.width(); ++x) {
      const QColor pixel = check.pixelColor(x, y);
      if (pixel.alpha() > 250) {
        ++strokes;
        EXPECT_EQ(pixel.rgb(), green.rgb());
      }
    }
  }
  EXPECT_GT(strokes, 20);
  EXPECT_TRUE(app::tinted_icon("icons/nope.svg", green, {14, 14}).isNull());
  EXPECT_TRUE(app::tinted_icon("check.svg", green, {14, 14}).isNull());

  app::IconProvider provider;
  QSize size;
  const QImage served = provider.requestImage("9934c759/icons/copy.svg", &size, {14, 14});
  EXPECT_EQ(size, QSize(14, 14));
  EXPECT_FALSE(served.isNull());
  EXPECT_EQ(provider.requestImage("34c759/icons/loader.svg", &size, {}).size(), QSize(24, 24))
      << "its own canvas when no size is asked for";
  EXPECT_TRUE(provider.requestImage("zz/icons/copy.svg", &size, {14, 14}).isNull());
}

TEST(Renderer, OpenGlDrawnInSoftwareIsToldApart) {
  struct Case {
    const char* renderer;
    bool software;
  };
  for (const auto& c : std::vector<Case>{{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
                                         {"softpipe", true},
                                         {"Software Rasterizer", true},
                                         {"", true},  // no OpenGL at all
                                         {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                                         {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                                         {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false}}) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(app::software_opengl(c.renderer), c.software);
  }
}

TEST(Display, IsFoundThroughThePlatformOrADisplayVariable) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool display;
  };
  for (const auto& c : std::vector<Case>{{{}, false},
                                         {{{"DISPLAY", ":0"}}, true},
                                         {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
                                         {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
                                         {{{"DISPLAY", ""}}, false},
                                         {{{"HOME", "/root"}}, false}}) {
    SCOPED_TRACE(c.variables.empty() ? "nothing" : c.variables.begin()->first);
    EXPECT_EQ(app::has_display([&c](const char* name) -> const char* {
                const auto found = c.variables.find(name);
                return found == c.variables.end() ? nullptr : found->second.c_str();
              }),
              c.display);
  }
}

}  // namespace
}  // namespace lanternquill::testing
