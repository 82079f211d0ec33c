// bare_window: the start of a bare Qt window, the yardstick for Ostrin's
// start-up. An empty QMainWindow is shown; the program exits once it is on
// screen.
#include <QApplication>
#include <QMainWindow>

#include "shown.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow w;
  w.resize(824, 640);
  return benchwin::ShowUntilPainted(w);
}
