// The measurement as the export formats see it: spectra with their times
// and calibration, the instrument that took them, and the results of an
// assay. Every writer takes these records and every reader gives them back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A time the instrument did not tell (or that cannot be trusted).
constexpr long long EXP_UNKNOWN = -1;

struct exp_spectrum_t {
  std::vector<uint64_t> counts;
  long long live_us = EXP_UNKNOWN;
  long long real_us = EXP_UNKNOWN;
  long long start_s = EXP_UNKNOWN; // seconds since 1970 (UTC)
  // Energy = cal[0] + cal[1]·ch + cal[2]·ch² (keV).
  double cal[3] = {0.0, 0.0, 0.0};
  bool has_cal = false;
};

// One component of an assay. Below the detection limit, value is that
// limit; the uncertainty is one standard deviation (negative: not given).
struct exp_nuclide_t {
  std::string name;
  std::string unit;
  double value = 0.0;
  double uncertainty = -1.0;
  bool below_detection_limit = false;
  bool above_alarm_limit = false;
};

struct exp_position_t {
  bool valid = false;
  double latitude = 0.0, longitude = 0.0, altitude = 0.0;
};

// One measurement: its spectra (the same time, several binnings), and what
// the instrument concluded from them.
struct exp_measurement_t {
  std::string measurement_class = "Foreground"; // N42's MeasurementClassCode
  std::vector<exp_spectrum_t> spectra;
  std::string description;           // a line saying what it is
  std::string method;                // assay method; empty: no analysis
  double quality_of_fit = 0.0;
  std::vector<exp_nuclide_t> nuclides;
  exp_position_t position;
};

struct exp_identity_t {
  std::string manufacturer = "Norvale";
  std::string model = "TQ-70";
  std::string serial; // empty: unknown
  // Component name and version; the instrument's firmware parts.
  std::vector<std::pair<std::string, std::string>> versions;
};

struct exp_document_t {
  exp_identity_t instrument;
  std::vector<exp_measurement_t> measurements;
};

// The energy calibration the instrument keeps its spectra at: gain
// stabilisation holds every line on its nominal channel, 3072 keV over the
// whole spectrum, whatever the number of channels.
constexpr double EXP_NOMINAL_RANGE_KEV = 3072.0;
void exp_nominal_calibration(size_t channels, double cal[3]);
