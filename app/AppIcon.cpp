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

}  // namespace ostrin
