// Dose and dose-rate values from the daemon as a number text and a unit text
// with a metric prefix.
#pragma once

#include <QString>

enum UNITS { DOSE_GY = 0, DOSE_SV = 1, DOSE_R = 2 };

// dose_number arrives in the daemon's unit with its smallest prefix (nano
// for Gy and Sv, micro for R). Callers append "/hr" to the unit for rates.
void formatDose(float dose_number, int dose_unit, QString* dose_value, QString* dose_value_unit);

// A value in the unit dose_units converted back to the gray scale; an
// unknown unit gives 0.
float dose_conv_to_gy(float dose_gy, int dose_units);
