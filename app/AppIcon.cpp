#include "app/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

namespace ostrin {

namespace {
// Colours of the 16-colour palette only, drawn without antialiasing, so the
// picture stays crisp at its own size.
const QColor kBlack(0, 0, 0);
const QColor kNavy(0, 0, 128);
const QColor kTeal(0, 128, 128);
const QColor kMaroon(128, 0, 0);
const QColor kGray(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kBlue(0, 0, 255);
const QColor kAqua(0, 255, 255);
const QColor kWhite(255, 255, 255);
const QColor kOlive(128, 128, 0);
const QColor kYellow(255, 255, 0);

// A `size`-pixel picture that `paint` draws on a 16-unit grid, without
// antialiasing.
template <typename Paint>
QPixmap OnGrid(int size, Paint paint) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.scale(size / 16.0, size / 16.0);
  paint(p);
  p.end();
  return pixmap;
}

// One folder, open or closed.
void PaintFolder(QPainter& p, bool open) {
  p.setPen(QPen(kBlack, 0));
  // The back with its tab.
  p.setBrush(open ? kOlive : kYellow);
  p.drawPolygon(QPolygon({QPoint(1, 3), QPoint(6, 3), QPoint(7, 4), QPoint(14, 4), QPoint(14, 13), QPoint(1, 13)}));
  if (open) {
    // The front, swung down towards the viewer.
    p.setBrush(kYellow);
    p.drawPolygon(QPolygon({QPoint(4, 7), QPoint(15, 7), QPoint(12, 13), QPoint(1, 13)}));
  } else {
    p.setPen(QPen(kWhite, 0));
    p.drawLine(2, 5, 13, 5);
  }
}

// `paint` at 16 x 16, and at 32 x 32 for screens of two device pixels per
// pixel; a plain 32 x 32 entry would make the rows of a list that tall.
template <typename Paint>
QIcon SixteenPixelIcon(Paint paint) {
  QIcon icon;
  icon.addPixmap(OnGrid(16, paint));
  QPixmap sharp = OnGrid(32, paint);
  sharp.setDevicePixelRatio(2);
  icon.addPixmap(sharp);
  return icon;
}
}  // namespace

QPixmap AppIconPixmap() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, false);

  // The page, its top right corner folded over.
  const QPolygon page({QPoint(4, 1), QPoint(19, 1), QPoint(25, 7), QPoint(25, 30), QPoint(4, 30)});
  p.setPen(kBlack);
  p.setBrush(kWhite);
  p.drawPolygon(page);
  p.setBrush(kSilver);
  p.drawPolygon(QPolygon({QPoint(19, 1), QPoint(19, 7), QPoint(25, 7)}));

  // Rows of bytes: pairs of hex digits as little bars.
  p.setPen(Qt::NoPen);
  p.setBrush(kNavy);
  for (int row = 0; row < 7; ++row) {
    const int y = 5 + row * 3;
    const int bytes = row == 0 ? 3 : 4;
    for (int b = 0; b < bytes; ++b) p.drawRect(7 + b * 4, y, 2, 1);
  }

  // The magnifying glass over the lower right of the page.
  const QPoint centre(19, 19);
  p.setPen(QPen(kBlack, 2));
  p.setBrush(kAqua);
  p.drawEllipse(centre, 6, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawRect(15, 17, 3, 2);
  p.drawRect(20, 17, 3, 2);
  p.setBrush(kTeal);
  p.drawRect(15, 21, 3, 2);
  p.setPen(QPen(kGray, 1));
  p.drawLine(16, 15, 18, 14);
  p.setPen(QPen(kMaroon, 3, Qt::SolidLine, Qt::SquareCap));
  p.drawLine(24, 24, 29, 29);
  p.end();
  return pixmap;
}

QIcon AppIcon() { return QIcon(AppIconPixmap()); }

QIcon FolderIcon(bool open) {
  return SixteenPixelIcon([open](QPainter& p) { PaintFolder(p, open); });
}

}  // namespace ostrin
