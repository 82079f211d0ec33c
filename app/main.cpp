// Ostrin: shows what a Windows EXE or DLL declares. The program is its one
// window; it takes no arguments and keeps no settings.
#include <QApplication>

#include "app/StartUp.h"
#include "app/frmQuandel.h"

int main(int argc, char** argv) {
  // argc/argv go to Qt only (platform plugin, display); Ostrin reads none.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(ostrin::kAppTitle));
  QApplication::setDesktopFileName(QString::fromLatin1("io.github.ostrin.Ostrin"));

  const ostrin::StartUp startUp;
  ostrin::frmQuandel frm;
  frm.show();
  return QApplication::exec();
}
