// Test tool for the window scenarios on an X display: writes the whole screen (windows, their
// frames, the tray) as a PNG file, optionally after resizing a window first. Usage:
//   lq_screen_grab [--resize WINDOW-ID WIDTHxHEIGHT] FILE
// The resize waits until the window has its new size; the picture is taken once two grabs in a
// row are the same, so that it shows what was drawn after the last change.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  QStringList args = QGuiApplication::arguments().mid(1);
  if (args.size() == 4 && args[0] == "--resize") {
    bool number = false;
    const WId id = args[1].toULongLong(&number, 0);
    const QStringList size = args[2].split('x');
    if (!number || size.size() != 2) {
      std::fprintf(stderr, "lq_screen_grab: expected --resize WINDOW-ID WIDTHxHEIGHT\n");
      return 2;
    }
    const QSize wanted(size[0].toInt(), size[1].toInt());
    std::unique_ptr<QWindow> window(QWindow::fromWinId(id));
    window->resize(wanted);
    // The window manager answers, then the application draws at the new size.
    QElapsedTimer clock;
    clock.start();
    while (window->size() != wanted && clock.elapsed() < 10000) {
      QGuiApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (window->size() != wanted) {
      std::fprintf(stderr, "lq_screen_grab: the window did not take its new size\n");
      return 1;
    }
    args = args.mid(3);
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lq_screen_grab [--resize WINDOW-ID WIDTHxHEIGHT] FILE\n");
    return 2;
  }
  QScreen* display = QGuiApplication::primaryScreen();
  QImage screen = display->grabWindow(0).toImage();
  QElapsedTimer settled;
  settled.start();
  for (QImage again; settled.elapsed() < 5000; screen = again) {
    QGuiApplication::processEvents(QEventLoop::AllEvents, 100);
    again = display->grabWindow(0).toImage();
    if (again == screen) {
      break;
    }
  }
  if (screen.isNull() || !screen.save(args[0], "PNG")) {
    std::fprintf(stderr, "lq_screen_grab: cannot write %s\n", qPrintable(args[0]));
    return 1;
  }
  return 0;
}
