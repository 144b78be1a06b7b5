/*
 * Saves and loads spectra as plain text with one integer per line. The writer and reader share one
 * layout: in spectrum mode there are two time lines, then the channel counts, then an optional
 * last line with FWHM and three coefficients. In data mode there are only the values. Both return
 * a translated message on failure and an empty string on success, and the reader fills its output
 * only after the whole file has passed its checks.
 */
#include "gui/spectrum_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>

static QString tr(const char* text) { return QCoreApplication::translate("SpecGraph", text); }

QString writeSpectrumFile(const QString& path, const SpectrumFile& file, bool data_mode) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    return tr("Can't save spectrum to file.");
  QByteArray text;
  if (!data_mode) {
    text += QByteArray::number(file.live_time) + '\n';
    text += QByteArray::number(file.clock_time) + '\n';
  }
  for (int c : file.counts) text += QByteArray::number(c) + '\n';
  if (!data_mode)
    text += QString::asprintf("%d %.6f %.6f %.6f\n", file.fwhm100, file.a3[0], file.a3[1], file.a3[2]).toLatin1();
  if (f.write(text) != text.size() || !f.flush()) return tr("Can't save spectrum to file.");
  return QString();
}

static bool parseInt(const QString& line, int* value) {
  bool ok = false;
  *value = line.trimmed().toInt(&ok);
  return ok;
}

QString readSpectrumFile(const QString& path, int channels, int max_values, bool data_mode, SpectrumFile* out) {
  QFile f(path);
  // A text file of 8096 channels is well under a megabyte; anything much
  // larger is not a spectrum and is not read into memory.
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return tr("Can't open the file.");
  if (f.size() > 4 * 1024 * 1024) return tr("The file is too large.");
  // Trailing blank lines are dropped after the split, so the final newline written by
  // writeSpectrumFile does not count as a line: "5\n7\n" splits into "5", "7", "" and leaves two
  // lines.
  QStringList lines = QString::fromLatin1(f.readAll()).split('\n');
  while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();

  SpectrumFile r;
  if (data_mode) {
    // In data mode any count of lines from 1 to max_values is accepted, every line must parse as
    // an integer, and out stays untouched on the first bad one.
    if (lines.isEmpty() || lines.size() > max_values)
      return tr("File must have %1 to %2 lines!").arg(1).arg(max_values);
    for (int i = 0; i < lines.size(); ++i) {
      int v;
      if (!parseInt(lines[i], &v)) return tr("Line %1 must be a number!").arg(i + 1);
      r.counts.append(v);
    }
    *out = r;
    return QString();
  }

  // For 1024 channels a file needs 1027 lines with the calibration line or 1026 without, and the
  // counts sit at list indices 2 to 1025.
  const int with_calibration = channels + 3;
  const int without_calibration = channels + 2;
  // The time lines are checked before the line count, so a file with a bad first line reports that
  // rather than its length.
  if (!lines.isEmpty() && !parseInt(lines[0], &r.live_time)) return tr("First line must be live time!");
  if (lines.size() > 1 && !parseInt(lines[1], &r.clock_time)) return tr("Second line must be clock time!");
  if (lines.size() != with_calibration && lines.size() != without_calibration)
    return tr("File must have ") + QString::number(with_calibration) + tr(" or ") +
           QString::number(without_calibration) + tr(" lines!");
  for (int i = 2; i < channels + 2; ++i) {
    int v;
    if (!parseInt(lines[i], &v) || v < 0)
      return tr("Line between 2 and ") + QString::number(channels + 3) + tr(" must be spectrum data!");
    r.counts.append(v);
  }
  if (lines.size() == with_calibration) {
    // simplified() collapses runs of spaces and tabs into single spaces, so "150  1.2 0.5\t0.0"
    // splits into exactly four fields.
    QStringList fields = lines.last().simplified().split(' ');
    bool ok = fields.size() == 4;
    if (ok) r.fwhm100 = fields[0].toInt(&ok);
    // The loop stops at the first field that fails to parse; that failure, or a field count other
    // than four, rejects the whole file.
    for (int k = 0; ok && k < 3; ++k) r.a3[k] = fields[k + 1].toFloat(&ok);
    if (!ok) return tr("Last line must be FWHM and calibration!");
    r.has_calibration = true;
  }
  *out = r;
  return QString();
}
