// Records of the data store: the BLOB layouts kept in the database file and
// the record messages handed to the database writer.
//
// A BLOB is the byte image of one of these structures, and a database file
// outlives the compiler that wrote it, so every layout is packed and pinned
// by size and offsets here rather than left to the platform's alignment
// rules (the spectrum is 8-aligned inside the assay and stabilisation
// records but only 4-aligned inside the calibration-spectrum record; the
// explicit pad fields keep those sizes). All values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#define DB_NCH 1024
#define DB_SURVEY_SECONDS 60
#define DB_ALARM_SECONDS 240
#define DB_ASSAY_COMPONENTS 6
#define DB_CALIB_RANKS 7
#define DB_CALIB_NAMES_MAX 20
#define DB_LOG_TEXT 256
#define DB_NOTE_MAX 120000

#pragma pack(push, 1)

// Stored spectrum BLOB (4136 bytes).
struct db_spectrum_t {
  int64_t clock_time; // µs
  int64_t live_time;  // µs
  int32_t total_cnt;
  int32_t fwhm_cs137;
  int32_t nch;
  int32_t spectrum[DB_NCH];
  float dose_rate;
  int32_t flags;
  uint8_t pad[4];
};
static_assert(sizeof(db_spectrum_t) == 4136);
static_assert(offsetof(db_spectrum_t, live_time) == 8);
static_assert(offsetof(db_spectrum_t, total_cnt) == 16);
static_assert(offsetof(db_spectrum_t, nch) == 24);
static_assert(offsetof(db_spectrum_t, spectrum) == 28);
static_assert(offsetof(db_spectrum_t, dose_rate) == 4124);
static_assert(offsetof(db_spectrum_t, flags) == 4128);

// GPS fix BLOB (32 bytes).
struct db_gps_data_t {
  int32_t flags;
  int32_t satelittes;
  float latitude;
  float longitude;
  float altitude;
  int32_t hour;
  int32_t minute;
  int32_t second;
};
static_assert(sizeof(db_gps_data_t) == 32);
static_assert(offsetof(db_gps_data_t, latitude) == 8);
static_assert(offsetof(db_gps_data_t, hour) == 20);

struct db_assay_result_t {
  char name[8];
  char unit[8];
  float value;
  float corr;
  int32_t det_limit;
  int32_t alarm_limit;
};
static_assert(sizeof(db_assay_result_t) == 32);
static_assert(offsetof(db_assay_result_t, value) == 16);
static_assert(offsetof(db_assay_result_t, alarm_limit) == 28);

// Assay results BLOB (228 bytes).
struct db_assay_results_t {
  int32_t count;
  char method[16];
  float q_of_fit;
  float gain_correction;
  float dose;
  float dr;
  db_assay_result_t results[DB_ASSAY_COMPONENTS];
};
static_assert(sizeof(db_assay_results_t) == 228);
static_assert(offsetof(db_assay_results_t, q_of_fit) == 20);
static_assert(offsetof(db_assay_results_t, dr) == 32);
static_assert(offsetof(db_assay_results_t, results) == 36);

// Identification results carry nothing; they are stored as an empty BLOB.
struct db_identify_results_t {};

// ---- Record messages (the first field is replaced by the kind code when
// the record is queued; record_id is the row id when read back).

struct db_assay_record_t {
  int id;
  int record_id;
  int overwrite; // 1: replace the row this assay stored before
  int save_note; // non-zero: a voice note is attached
  int timestamp;
  int assay_time;
  int note_id;
  int file_note_id; // number of the raw note file
  int flags;
  float dose;
  float dr;
  uint8_t pad0[4];
  db_spectrum_t spect;
  db_spectrum_t spect256;
  db_assay_results_t result;
  db_gps_data_t gps_data;
  uint8_t pad1[4];
};
static_assert(sizeof(db_assay_record_t) == 8584);
static_assert(offsetof(db_assay_record_t, dose) == 36);
static_assert(offsetof(db_assay_record_t, spect) == 48);
static_assert(offsetof(db_assay_record_t, spect256) == 4184);
static_assert(offsetof(db_assay_record_t, result) == 8320);
static_assert(offsetof(db_assay_record_t, gps_data) == 8548);

struct db_identify_record_t {
  int id;
  int record_id;
  int overwrite;
  int save_note;
  int timestamp;
  int ident_time;
  int note_id;
  int file_note_id;
  int flags;
  int gm_total;
  int neut_total;
  float dose;
  db_spectrum_t spect;
  db_spectrum_t spect256;
  db_identify_results_t result;
  db_gps_data_t gps_data;
};

// The identify record crosses to the writer by pointer; the sender keeps it
// alive until the writer has set its overwrite flag.
struct db_save_identify_record_t {
  int id;
  db_identify_record_t* record;
};

struct db_survey_record_t {
  int id;
  int record_id;
  int timestamp;
  int num_seconds;
  int note_id[DB_SURVEY_SECONDS]; // raw note numbers when queued, stored note ids when read
  int flags[DB_SURVEY_SECONDS];
  int gamma_total[DB_SURVEY_SECONDS];
  int gm_total[DB_SURVEY_SECONDS];
  int neut_total[DB_SURVEY_SECONDS];
  float dose[DB_SURVEY_SECONDS];
  float dose_rate[DB_SURVEY_SECONDS];
  db_gps_data_t gps_data[DB_SURVEY_SECONDS];
  db_assay_result_t results[DB_SURVEY_SECONDS]; // only the first 228 bytes are stored
};
static_assert(sizeof(db_survey_record_t) == 5536);
static_assert(offsetof(db_survey_record_t, note_id) == 16);
static_assert(offsetof(db_survey_record_t, dose) == 1216);
static_assert(offsetof(db_survey_record_t, gps_data) == 1696);
static_assert(offsetof(db_survey_record_t, results) == 3616);

struct db_alarm_record_t {
  int id;
  int record_id;
  int timestamp; // episode start; identifies the episode's row
  int alarm_mask;
  int num_survey_seconds;
  int note_id;
  int update; // 1: update the row this episode inserted
  db_gps_data_t gps_data;
  int flags[DB_ALARM_SECONDS];
  int gamma_total[DB_ALARM_SECONDS];
  int gm_total[DB_ALARM_SECONDS];
  int neut_total[DB_ALARM_SECONDS];
  float dose[DB_ALARM_SECONDS];
  float dose_rate[DB_ALARM_SECONDS];
  db_gps_data_t gps_data_s[DB_ALARM_SECONDS];
};
static_assert(sizeof(db_alarm_record_t) == 13500);
static_assert(offsetof(db_alarm_record_t, gps_data) == 28);
static_assert(offsetof(db_alarm_record_t, flags) == 60);
static_assert(offsetof(db_alarm_record_t, dose) == 3900);
static_assert(offsetof(db_alarm_record_t, gps_data_s) == 5820);

struct db_log_record_t {
  int id;
  int record_id;
  int timestamp;
  int log_type;
  char text[DB_LOG_TEXT];
};
static_assert(sizeof(db_log_record_t) == 272);

struct db_calib_log_record_t {
  int id;
  int record_id;
  int timestamp;
  int log_type;
  char text[DB_LOG_TEXT];
};
static_assert(sizeof(db_calib_log_record_t) == 272);

struct db_stab_record_t {
  int id;
  int record_id;
  int timestamp;
  int result;
  int pattern;
  float selected_pp;
  float found_pp;
  int hv_old;
  int hv_new;
  float gain_old;
  float gain_new;
  uint8_t pad0[4];
  db_spectrum_t spect;
};
static_assert(sizeof(db_stab_record_t) == 4184);
static_assert(offsetof(db_stab_record_t, gain_new) == 40);
static_assert(offsetof(db_stab_record_t, spect) == 48);

// One row of db_calib.
struct db_cal_method_t {
  char method_name[16];
  char component[8];
  char unit[8];
  float bg_value;
  float value[6];
  int meas_time;
  int calib_time;
  int bg_time;
  int rank;
  int enabled;
  int spect_enabled;
  int valid;
  float correction_factor;
  float det_limit; // stored in the column "limits"
  float alarm_limit;
  float roi_low[6];
  float roi_high[6];
};
static_assert(sizeof(db_cal_method_t) == 148);
static_assert(offsetof(db_cal_method_t, bg_value) == 32);
static_assert(offsetof(db_cal_method_t, meas_time) == 60);
static_assert(offsetof(db_cal_method_t, correction_factor) == 88);
static_assert(offsetof(db_cal_method_t, roi_low) == 100);
static_assert(offsetof(db_cal_method_t, roi_high) == 124);

struct db_calib_method_record_t {
  int id;
  int unit_bg_enabled;
  char update_method[16]; // name of the method being replaced (or read)
  db_cal_method_t method[DB_CALIB_RANKS]; // ranks 0..6
};
static_assert(sizeof(db_calib_method_record_t) == 1060);
static_assert(offsetof(db_calib_method_record_t, method) == 24);

struct db_calib_spect_record_t {
  int id;
  char method_name[16];
  int meas_method;
  int rank; // -1: the common background spectrum
  db_spectrum_t spect;
};
static_assert(sizeof(db_calib_spect_record_t) == 4164);
static_assert(offsetof(db_calib_spect_record_t, spect) == 28);

struct db_calibration_method_name_t {
  uint32_t count;
  char name[DB_CALIB_NAMES_MAX][16];
};
static_assert(sizeof(db_calibration_method_name_t) == 324);

#pragma pack(pop)

struct db_memory_usage_t {
  int max_assay, max_ident, max_survey, max_stab, max_calib, max_alarm, max_note, max_log;
  int assay, ident, survey, stab, calib, alarm, note, log;
};

struct db_note_t {
  uint8_t data[DB_NOTE_MAX];
};
