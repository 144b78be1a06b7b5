// The instrument's stored records, as the bulk transfer delivers them, in
// the export formats: assays and stabilisation spectra as measurements
// (for N42 and CSV), surveys as GeoJSON and CSV, alarms with their history
// as CSV.
#pragma once

#include "exp_doc.h"

#include "link/r52_wire.h"

#include <string>
#include <vector>

// Whether a stored position is a fix: the instrument stores 0, 0 for a
// second without one.
bool exp_gps_has_fix(const R52_gps_data& g);

// A spectrum of the link: at most its 1024 channels as nch says, the
// calibration it carries (or none, for the nominal one), its times checked
// for the wrap (exp_check_link_times) against known_seconds. -1 with the
// reason when a time cannot be trusted or nch is out of range.
int exp_spectrum_from_wire(const R52_spectrum_data& w, long long start_s, long long known_seconds,
                           exp_spectrum_t* s, std::string* why);

// An assay record: both spectra, the start, the position and the result
// of every component.
int exp_assay_measurement(const R52_assay_entry& e, exp_measurement_t* m, std::string* why);
// A stabilisation record's spectrum.
int exp_stab_measurement(const R52_stab_entry& e, exp_measurement_t* m, std::string* why);

// Surveys: one point a second, [longitude, latitude, altitude], null
// geometry for a second without a fix; dose rate, dose, counts and time
// as properties.
std::string exp_survey_geojson(const std::vector<R52_survey_entry>& surveys);
std::string exp_survey_csv(const std::vector<R52_survey_entry>& surveys);
// Alarms: one row per second of each alarm's history, after the alarm's
// own columns.
std::string exp_alarm_csv(const std::vector<R52_alarm_entry>& alarms);

// The alarm word as text: "gamma L2, dose rate L1, horn" or "none".
std::string exp_alarm_text(uint32_t mask);
