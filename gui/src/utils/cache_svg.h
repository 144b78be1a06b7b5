// Renders the SVG icons of the resource file once per size into PNG files
// under "./cache", so that later starts only read PNGs (SVG rendering is slow
// on the instrument).
#pragma once

#include <QPixmap>
#include <QString>

// The path of the cached PNG of file_path at width x height, rendered now
// when missing; an empty string when the SVG does not exist.
QString loadPicture(QString file_path, int width, int height);

// Renders file_name into a transparent width x height image saved as
// file_name_png; false when the SVG cannot be read or the PNG not written.
bool renderPicture(QString file_name, QString file_name_png, int width, int height);

// The picture itself: from the cache, or rendered in memory when the cache
// cannot be written; an empty pixmap for a missing SVG.
QPixmap cachedPixmap(const QString& file_path, int width, int height);
