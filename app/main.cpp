// Ostrin: shows what a Windows EXE or DLL declares. The program is its one
// window; it takes no arguments and keeps no settings.
#include <QApplication>
#include <QScreen>
#include <QStyle>

#include "app/frmQuandel.h"

int main(int argc, char** argv) {
  // argc/argv go to Qt only (platform plugin, display); Ostrin reads none.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(ostrin::kAppTitle));

  ostrin::frmQuandel frm;
  frm.adjustSize();
  // Centred on the screen when first shown.
  if (const QScreen* screen = frm.screen())
    frm.move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frm.size(), screen->availableGeometry()).topLeft());
  frm.show();
  return QApplication::exec();
}
