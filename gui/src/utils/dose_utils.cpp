/*
 * Scales a dose by 1000 at a time into a larger metric prefix, then formats it with three decimals
 * when negative, one below 10 and none from 10 up.
 */
#include "utils/dose_utils.h"

void formatDose(float dose_number, int dose_unit, QString* dose_value, QString* dose_value_unit) {
  QString prefix;
  if (dose_unit == DOSE_R) {
    prefix = QChar(0xB5);
    // Only values strictly above 1000 move up: 2500 µR becomes "2.5" mR, but exactly 1000 stays
    // "1000" µR.
    if (dose_number > 1000) {
      dose_number /= 1000;
      prefix = "m";
      if (dose_number > 1000) {
        dose_number /= 1000;
        prefix = "";
      }
    }
  } else {
    // Gy and Sv start at nano and stop at milli, while R starts at micro and ends with no prefix.
    prefix = "n";
    if (dose_number > 1000) {
      dose_number /= 1000;
      prefix = QChar(0xB5);
      if (dose_number > 1000) {
        dose_number /= 1000;
        prefix = "m";
      }
    }
  }

  QString unit = "Gy";
  if (dose_unit == DOSE_R)
    unit = "R";
  else if (dose_unit == DOSE_SV)
    unit = "Sv";

  if (dose_value) {
    // Exactly 10 belongs with the values above it (no decimals).
    if (dose_number < 0)
      *dose_value = QString("%1").arg(dose_number, 4, 'f', 3);
    else if (dose_number < 10)
      *dose_value = QString("%1").arg(dose_number, 2, 'f', 1);
    else
      *dose_value = QString("%1").arg(dose_number, 2, 'f', 0);
  }
  if (dose_value_unit) *dose_value_unit = prefix + unit;
}

float dose_conv_to_gy(float dose_gy, int dose_units) {
  switch (dose_units) {
  case DOSE_GY: return dose_gy;
  // Each unit has a fixed factor: 10 in Sv gives 11.42, and 10 in R gives 1.
  case DOSE_SV: return dose_gy * 1.142f;
  case DOSE_R: return dose_gy * 0.1f;
  default: return 0;
  }
}
