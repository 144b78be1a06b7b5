// The store's records in their link form and back: bulk-transfer entries,
// calibration methods and spectra. Every field is copied by name; widths
// that differ are cut or zero-extended as the link defines them, and counts
// that index arrays are clamped to the arrays.
#pragma once

#include "link/r52_wire.h"
#include "store/db_records.h"

void db_wire_spectrum(const db_spectrum_t* in, R52_spectrum_data* out);
void db_wire_spectrum_in(const R52_spectrum_data* in, db_spectrum_t* out);

void db_wire_survey_entry(const db_survey_record_t* in, R52_survey_entry* out);
void db_wire_alarm_entry(const db_alarm_record_t* in, R52_alarm_entry* out);
void db_wire_log_entry(const db_log_record_t* in, R52_log_entry* out);
void db_wire_stab_entry(const db_stab_record_t* in, R52_stab_entry* out);
void db_wire_calib_entry(const db_calib_log_record_t* in, R52_calib_entry* out);
void db_wire_assay_entry(const db_assay_record_t* in, R52_assay_entry* out);

void db_wire_calib_methods(const db_calib_method_record_t* in, R52_calibration_methods* out);
void db_wire_calib_methods_in(const R52_calibration_methods* in, db_calib_method_record_t* out);

// Rank on the wire (65000 stands for -1) and in the store.
int db_wire_rank_in(uint16_t rank);
uint16_t db_wire_rank(int rank);
