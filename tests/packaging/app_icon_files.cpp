// The icon files the package installs, made from the picture the window
// draws (ostrin::AppIconPixmap): the 32 x 32 PNG as it is, and an SVG of
// the same pixels, one square per pixel, for the scalable size.
//
//   app_icon_files --write PNG SVG   writes both files
//   app_icon_files PNG SVG           exits 0 when both still match the
//                                    window's picture, 1 when either differs
//
// Runs on any Qt platform; the tests use the offscreen one.
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "app/AppIcon.h"

namespace {

QImage WindowPicture() { return ostrin::AppIconPixmap().toImage().convertToFormat(QImage::Format_ARGB32); }

// The picture as SVG: for each colour, one path of the horizontal runs of
// pixels in that colour. The window draws without antialiasing, so every
// pixel is either transparent or opaque; partly transparent ones keep their
// opacity all the same.
QByteArray Svg(const QImage& image) {
  QMap<QRgb, QByteArray> runs;  // by colour, so the file is always written the same
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width();) {
      const QRgb c = row[x];
      int end = x + 1;
      while (end < image.width() && row[end] == c) ++end;
      if (qAlpha(c) != 0) runs[c] += QStringLiteral("M%1 %2h%3v1h-%3z").arg(x).arg(y).arg(end - x).toLatin1();
      x = end;
    }
  }
  QByteArray svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += QStringLiteral(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
             "shape-rendering=\"crispEdges\">\n")
             .arg(image.width())
             .arg(image.height())
             .toLatin1();
  for (auto it = runs.cbegin(); it != runs.cend(); ++it) {
    const QRgb c = it.key();
    QString fill = QStringLiteral("#%1%2%3")
                       .arg(qRed(c), 2, 16, QLatin1Char('0'))
                       .arg(qGreen(c), 2, 16, QLatin1Char('0'))
                       .arg(qBlue(c), 2, 16, QLatin1Char('0'));
    svg += "<path fill=\"" + fill.toLatin1() + "\"";
    if (qAlpha(c) != 255) svg += " fill-opacity=\"" + QByteArray::number(qAlpha(c) / 255.0, 'g', 3) + "\"";
    svg += " d=\"" + it.value() + "\"/>\n";
  }
  svg += "</svg>\n";
  return svg;
}

bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

bool PngMatches(const QString& path, const QImage& want) {
  QImage have;
  if (!have.load(path, "PNG")) {
    std::fprintf(stderr, "%s: not a PNG that Qt can read\n", qPrintable(path));
    return false;
  }
  have = have.convertToFormat(QImage::Format_ARGB32);
  if (have.size() != want.size()) {
    std::fprintf(stderr, "%s: %d x %d, the window's icon is %d x %d\n", qPrintable(path), have.width(), have.height(),
                 want.width(), want.height());
    return false;
  }
  for (int y = 0; y < want.height(); ++y)
    for (int x = 0; x < want.width(); ++x)
      if (have.pixel(x, y) != want.pixel(x, y)) {
        std::fprintf(stderr, "%s: pixel (%d, %d) is #%08x, the window draws #%08x\n", qPrintable(path), x, y,
                     have.pixel(x, y), want.pixel(x, y));
        return false;
      }
  return true;
}

bool SvgMatches(const QString& path, const QByteArray& want) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "%s: cannot be read\n", qPrintable(path));
    return false;
  }
  if (f.readAll() != want) {
    std::fprintf(stderr, "%s: not the window's icon as this program writes it\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QStringList args = QGuiApplication::arguments().mid(1);
  const bool write = !args.isEmpty() && args.first() == QLatin1String("--write");
  if (write) args.removeFirst();
  if (args.size() != 2) {
    std::fputs("Usage: app_icon_files [--write] PNG SVG\n", stderr);
    return 2;
  }
  const QImage picture = WindowPicture();
  const QByteArray svg = Svg(picture);
  if (write) {
    if (!picture.save(args[0], "PNG") || !Write(args[1], svg)) {
      std::fputs("app_icon_files: the icon files could not be written\n", stderr);
      return 1;
    }
    return 0;
  }
  const bool png_ok = PngMatches(args[0], picture);
  const bool svg_ok = SvgMatches(args[1], svg);
  if (!png_ok || !svg_ok) {
    std::fputs("Run app_icon_files --write with the same two paths to bring the files in line.\n", stderr);
    return 1;
  }
  std::printf("%s and %s match the window's %d x %d icon\n", qPrintable(args[0]), qPrintable(args[1]), picture.width(),
              picture.height());
  return 0;
}
