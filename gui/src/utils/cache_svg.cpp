/*
 * Turns an SVG into a PNG of a requested size and keeps it under ./cache. loadPicture names the
 * file and renders it when absent, renderPicture draws it, and cachedPixmap reads it back, falling
 * back to rendering in memory. An existing PNG of the same name is reused without checking, so the
 * name must carry everything that calls for a new render.
 */
#include "utils/cache_svg.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

static const char* const kCacheDir = "./cache";

static QImage renderImage(const QString& file_name, int width, int height) {
  QSvgRenderer renderer(file_name);
  // An unreadable SVG or a zero or negative size gives a null image, which renderPicture reports
  // as false.
  if (!renderer.isValid() || width <= 0 || height <= 0) return QImage();
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

bool renderPicture(QString file_name, QString file_name_png, int width, int height) {
  QImage image = renderImage(file_name, width, height);
  return !image.isNull() && image.save(file_name_png, "PNG");
}

QString loadPicture(QString file_path, int width, int height) {
  QDir dir(kCacheDir);
  if (!dir.exists()) QDir().mkpath(kCacheDir);

  QFileInfo svg(file_path);
  if (!svg.exists()) {
    printf("file %s does not exist!\n", qPrintable(file_path));
    fflush(stdout);
    return QString();
  }
  // Width and height are both part of the name: with only their sum, 20 x 17
  // and 17 x 20 would share one file. The SVG's size stands for its version.
  QString base = svg.fileName();
  // Drops the four-character ".svg" extension: icon.svg at 20 x 17 with 1234 bytes becomes
  // ./cache/icon_20x17_0001234.png.
  base.chop(4);
  QString png = QString("%1/%2_%3x%4_%5.png")
                    .arg(kCacheDir, base)
                    .arg(width)
                    .arg(height)
                    .arg(svg.size(), 7, 10, QChar('0'));
  if (!QFileInfo::exists(png)) renderPicture(file_path, png, width, height);
  return png;
}

QPixmap cachedPixmap(const QString& file_path, int width, int height) {
  QString png = loadPicture(file_path, width, height);
  if (png.isEmpty()) return QPixmap();
  QPixmap pixmap(png);
  if (pixmap.isNull()) pixmap = QPixmap::fromImage(renderImage(file_path, width, height));
  return pixmap;
}
