// Start-up benchmarks end when their window is first on screen: exposed and
// painted. Shared by the bare Qt window and Ostrin's window, so both stop at
// the same point.
#pragma once

#include <time.h>
#include <unistd.h>

#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <string>

namespace benchwin {

// Ends an event loop once the window it watches has been exposed; the paint
// that the expose causes runs before the queued end. (Not the application's
// quit, which in Qt 6 closes every window.)
class QuitWhenShown : public QObject {
 public:
  explicit QuitWhenShown(QEventLoop& loop) : loop_(loop) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !quitting_) {
      const auto* window = qobject_cast<QWindow*>(watched);
      if (window != nullptr && window->isExposed()) Quit();
    }
    return false;
  }
  void Quit() {
    quitting_ = true;
    QTimer::singleShot(0, &loop_, &QEventLoop::quit);
  }

 private:
  QEventLoop& loop_;
  bool quitting_ = false;
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// Shows `w` and runs the event loop until it is exposed and painted.
// Returns 0, or 1 when the window was never painted.
inline int ShowUntilPainted(QWidget& w) {
  QEventLoop loop;
  QuitWhenShown quit(loop);
  PaintCounter painted;
  w.installEventFilter(&painted);
  w.show();
  if (QWindow* handle = w.windowHandle()) {
    handle->installEventFilter(&quit);
    // A platform that exposes at once has done so inside show().
    if (handle->isExposed()) quit.Quit();
  }
  loop.exec();
  if (QWindow* handle = w.windowHandle()) handle->removeEventFilter(&quit);
  w.removeEventFilter(&painted);
  const int rc = painted.paints > 0 ? 0 : 1;
  // Under startup_time: say when the window was on screen, and end there;
  // taking the program down is not part of its start.
  if (const char* fd = std::getenv("OSTRIN_SHOWN_FD")) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
    if (::write(std::atoi(fd), line.data(), line.size()) < 0) std::_Exit(1);
    std::_Exit(rc);
  }
  return rc;
}

}  // namespace benchwin
