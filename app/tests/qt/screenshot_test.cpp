// The main view in its three typical states, light and dark, written as PNG files for review.
#include "qt_support.hpp"
#include "states.hpp"

#include <QDir>

namespace lanternquill::testing {
namespace {

// Saves the main view as PNG files in LQ_SCREENSHOT_DIR, once for the light appearance and once
// for the dark. For each shot the test sets the view's message, resizes the window and publishes
// the state, then waits until the content item has taken the new size. It then grabs the frame,
// checks that its pixel size equals the logical size times the device pixel ratio, and saves it as
// name-light.png or name-dark.png. Shot holds a state-making function and a size, which defaults
// to the normal window size.
struct Shot {
  const char* name;
  Snapshot (*snapshot)();
  std::optional<std::string> message;
  QSize size = QSize(app::window_size.width, app::window_size.height);
};

const QSize minimum(app::window_minimum.width, app::window_minimum.height);

class Screenshot : public ShellTest, public ::testing::WithParamInterface<ui::Appearance> {};

TEST_P(Screenshot, OfEachStateIsWritten) {
  // This must come before window(), because that first call builds the shell from setup.
  setup.appearance = GetParam();
  const bool dark = GetParam() == ui::Appearance::dark;
  const QString folder = LQ_SCREENSHOT_DIR;
  ASSERT_TRUE(QDir().mkpath(folder));
  auto* shown = window();
  ASSERT_NE(shown, nullptr);
  for (const auto& shot : {Shot{"no-phone", no_phone, {}}, Shot{"ready-online", one_ready_phone_online, {}},
                           Shot{"warnings", warnings, "Moved iPhone USB below Wi-Fi."},
                           Shot{"long-names", long_names, {}}, Shot{"long-names-minimum", long_names, {}, minimum},
                           Shot{"minimum-two-warnings", no_phone_two_warnings, {}, minimum},
                           Shot{"many-phones-minimum", many_phones, {}, minimum}}) {
    SCOPED_TRACE(shot.name);
    shell().view().message = shot.message;
    shown->resize(shot.size);
    publish(shot.snapshot());
    // Resizing takes effect through the event loop, so the grab must wait until the content item
    // reports the new size.
    ASSERT_TRUE(spin_until([&] { return shown->contentItem()->size() == QSizeF(shot.size); }));
    const QImage image = grab(shown);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), shot.size * shown->devicePixelRatio());
    const QString file = folder + "/" + shot.name + (dark ? "-dark" : "-light") + ".png";
    EXPECT_TRUE(image.save(file)) << file.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Appearances, Screenshot, ::testing::Values(ui::Appearance::light, ui::Appearance::dark),
                         [](const auto& param) { return param.param == ui::Appearance::dark ? "dark" : "light"; });

}  // namespace
}  // namespace lanternquill::testing
