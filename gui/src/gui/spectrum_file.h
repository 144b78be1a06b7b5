// The spectrum text file: live time, clock time, one count per line, and a
// last line with FWHM x 100 and the three calibration coefficients. Data
// files hold the values only.
#pragma once

#include <QString>
#include <QVector>

struct SpectrumFile {
  int live_time = 0;
  int clock_time = 0;
  QVector<int> counts;
  int fwhm100 = 0;
  float a3[3] = {0, 0, 0};
  bool has_calibration = false;
};

// Empty on success, else the text to show the user.
QString writeSpectrumFile(const QString& path, const SpectrumFile& file, bool data_mode);
// A spectrum must have `channels` channel lines; a data file any number of
// values up to max_values.
QString readSpectrumFile(const QString& path, int channels, int max_values, bool data_mode, SpectrumFile* out);
