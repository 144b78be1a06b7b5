// Every payload record of the link protocol: command payloads, event payloads
// and bulk-transfer entries, declared once for the daemon, the client library,
// the tests and the tools.
//
// All records are packed little-endian with no padding (the targets are
// little-endian; see the static_assert below). Text fields are fixed-size
// arrays holding NUL-terminated text cut to their width; reserved fields carry
// nothing. Packed members must be copied, not bound to references.
#pragma once

#include "link/r52_codes.h"
#include "link/rlk_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fields are read and written in the host's byte order, so a build for any host that is not
// little-endian stops here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire records are little-endian");

// Checks at compile time that field f of T starts at byte off. The message names the type and
// field, for example R52_log_entry.type when that field leaves byte 8.
#define R52_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)
// Checks a record's total size at compile time, so no field can grow or gain padding unnoticed.
#define R52_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")

#pragma pack(push, 1)

// ---- Command payloads -------------------------------------------------------

struct R52_log_entry {
  uint32_t record_id;
  uint32_t timestamp;
  uint32_t type;
  uint32_t reserved[3];
  // Holds NUL-terminated text of at most 255 characters.
  char text[256];
};
// Six 32-bit words (24 bytes) followed by 256 bytes of text give 280.
R52_SIZE(R52_log_entry, 280);
R52_AT(R52_log_entry, type, 8);
R52_AT(R52_log_entry, text, 24);

struct R52_date_time {
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
};
// Six 32-bit words: 6 × 4 = 24 bytes, with hour at 3 × 4 = 12.
R52_SIZE(R52_date_time, 24);
R52_AT(R52_date_time, hour, 12);
R52_AT(R52_date_time, second, 20);

struct R52_versions {
  char overall[32];
  char file_system[32];
  char gui[32];
  char corvid[32];
  char gpp[32];
  // The odd 255-byte width ends the record at 160 + 255 = 415 bytes.
  char kernel[255];
};
R52_SIZE(R52_versions, 415);
R52_AT(R52_versions, gui, 64);
R52_AT(R52_versions, corvid, 96);
R52_AT(R52_versions, kernel, 160);

struct R52_inhibition {
  // Two 16-bit words, 4 bytes in all.
  uint16_t mixer;
  uint16_t alarm;
};
R52_SIZE(R52_inhibition, 4);

struct R52_event_filter {
  uint32_t filter;
  uint32_t filter2; // carries nothing
};
R52_SIZE(R52_event_filter, 8);

struct R52_motion_sensor {
  uint32_t status;
  float acc_x, acc_y, acc_z;
  float gyr_x, gyr_y, gyr_z;
  float mag_x, mag_y, mag_z;
  uint32_t temp;
};
// One status word, nine floats and the temperature word: 4 + 36 + 4 = 44.
R52_SIZE(R52_motion_sensor, 44);
R52_AT(R52_motion_sensor, acc_x, 4);
R52_AT(R52_motion_sensor, mag_z, 36);
R52_AT(R52_motion_sensor, temp, 40);

struct R52_delete_record {
  uint32_t database;
  uint32_t id;
  // The two 16-bit fields close the record at 8 + 2 + 2 = 12.
  uint16_t delete_tables;
  uint16_t delete_indices;
};
R52_SIZE(R52_delete_record, 12);
R52_AT(R52_delete_record, delete_indices, 10);

struct R52_note_info {
  uint32_t type; // 1 survey, 3 alarm, 5 assay
  uint32_t file_note_id;
};
R52_SIZE(R52_note_info, 8);

struct R52_check_calib {
  uint32_t timestamp_cal;
  uint32_t timestamp;
  // The two-byte result ends the record at 10; without packing it would be padded to 12.
  uint16_t result;
};
R52_SIZE(R52_check_calib, 10);
R52_AT(R52_check_calib, result, 8);

struct R52_memory_usage {
  // Eight maxima (bytes 0–31), seven reserved words (32–59), then eight current counts (60–91): 92
  // bytes.
  uint32_t max_ident, max_survey, max_stab, max_calib, max_alarm, max_note, max_log, max_assay;
  uint32_t reserved[7];
  uint32_t ident, survey, stab, calib, alarm, note, log, assay;
};
R52_SIZE(R52_memory_usage, 92);
R52_AT(R52_memory_usage, max_assay, 28);
R52_AT(R52_memory_usage, reserved, 32);
R52_AT(R52_memory_usage, ident, 60);
R52_AT(R52_memory_usage, assay, 88);

#define R52_MAX_CALIB_METHOD_NAMES 20
struct R52_calibration_method_name {
  uint32_t count;
  // Twenty fixed 16-byte names follow the count: 4 + 20 × 16 = 324.
  char name[R52_MAX_CALIB_METHOD_NAMES][16];
};
R52_SIZE(R52_calibration_method_name, 324);

struct R52_calib_methods {
  // The texts take 16 + 8 + 8 = 32 bytes, so bg_value starts at 32 and the six values run from 36
  // to 59.
  char method_name[16];
  char component[8];
  char unit[8];
  float bg_value;
  float value[6];
  uint32_t meas_time;
  uint32_t calib_time;
  uint32_t bg_time;
  // Four 16-bit words (72–79) follow the three times (60–71), which puts correction_factor at 80.
  uint16_t rank;
  uint16_t enabled;
  uint16_t spect_enabled;
  uint16_t valid;
  float correction_factor;
  // Six low and six high bounds take 24 bytes each (84–131); the two limits then end the record at
  // 140.
  float roi_low[6];
  float roi_high[6];
  float det_limit;
  float alarm_limit;
};
R52_SIZE(R52_calib_methods, 140);
R52_AT(R52_calib_methods, component, 16);
R52_AT(R52_calib_methods, unit, 24);
R52_AT(R52_calib_methods, bg_value, 32);
R52_AT(R52_calib_methods, value, 36);
R52_AT(R52_calib_methods, meas_time, 60);
R52_AT(R52_calib_methods, bg_time, 68);
R52_AT(R52_calib_methods, rank, 72);
R52_AT(R52_calib_methods, valid, 78);
R52_AT(R52_calib_methods, correction_factor, 80);
R52_AT(R52_calib_methods, roi_low, 84);
R52_AT(R52_calib_methods, roi_high, 108);
R52_AT(R52_calib_methods, det_limit, 132);
R52_AT(R52_calib_methods, alarm_limit, 136);

#define R52_CALIB_METHODS_PER_SET 7
struct R52_calibration_methods {
  char update_method[16];
  // After the 16-byte name, seven 140-byte methods fill 16 to 995; the flag sits at 996, for 998
  // bytes in all.
  R52_calib_methods method[R52_CALIB_METHODS_PER_SET];
  uint16_t unit_bg_enabled;
};
R52_SIZE(R52_calibration_methods, 998);
R52_AT(R52_calibration_methods, method, 16);
R52_AT(R52_calibration_methods, unit_bg_enabled, 996);

struct R52_calib_spect_info {
  uint16_t rank;
  // After the two-byte rank the name starts at 2, so meas_method lands at 18 and the record is 20
  // bytes.
  char method[16];
  uint16_t meas_method;
};
R52_SIZE(R52_calib_spect_info, 20);
R52_AT(R52_calib_spect_info, meas_method, 18);

#define R52_SPECTRUM_CHANNELS 1024
struct R52_spectrum_data {
  // The record keeps its full 4212 bytes whatever nch is.
  uint32_t nch;
  uint16_t fwhm_cs137;
  uint16_t seq_number;
  uint32_t acc_total_cnt;
  float dose_rate;
  // This field is two bytes, so every field from geiger_total to reserved starts at an offset of 2
  // mod 4 (18, 22, 26, and so on).
  uint16_t flags;
  uint32_t geiger_total;
  uint32_t neutron_total;
  float dr_summ;
  float a3[3];
  uint32_t cs_calib_status;
  uint32_t cs_calib_result;
  uint32_t act_sample;
  uint32_t total_sample;
  // Twelve reserved words (58–105) keep clock_time at 106.
  uint32_t reserved[12];
  uint32_t clock_time;
  uint32_t live_time;
  // Another two-byte field: live_time ends at 114, total_cnt fills 114–115, and the channels start
  // at 116, so 116 + 1024 × 4 = 4212.
  uint16_t total_cnt;
  uint32_t spectrum[R52_SPECTRUM_CHANNELS]; // the first nch entries are meaningful
};
R52_SIZE(R52_spectrum_data, 4212);
R52_AT(R52_spectrum_data, fwhm_cs137, 4);
R52_AT(R52_spectrum_data, seq_number, 6);
R52_AT(R52_spectrum_data, acc_total_cnt, 8);
R52_AT(R52_spectrum_data, dose_rate, 12);
R52_AT(R52_spectrum_data, flags, 16);
R52_AT(R52_spectrum_data, geiger_total, 18);
R52_AT(R52_spectrum_data, neutron_total, 22);
R52_AT(R52_spectrum_data, dr_summ, 26);
R52_AT(R52_spectrum_data, a3, 30);
R52_AT(R52_spectrum_data, cs_calib_status, 42);
R52_AT(R52_spectrum_data, cs_calib_result, 46);
R52_AT(R52_spectrum_data, act_sample, 50);
R52_AT(R52_spectrum_data, total_sample, 54);
R52_AT(R52_spectrum_data, reserved, 58);
R52_AT(R52_spectrum_data, clock_time, 106);
R52_AT(R52_spectrum_data, live_time, 110);
R52_AT(R52_spectrum_data, total_cnt, 114);
R52_AT(R52_spectrum_data, spectrum, 116);

// A rank of 65000 on the wire is rank -1 in the store, both ways.
#define R52_CALIB_RANK_NONE 65000
struct R52_calib_spectrum {
  // rank (2) and method (16) end at 18, the eight reserved words reach 50, then comes the
  // spectrum: 50 + 4212 = 4262.
  uint16_t rank;
  char method[16];
  uint32_t reserved[8];
  R52_spectrum_data spect;
};
R52_SIZE(R52_calib_spectrum, 4262);
R52_AT(R52_calib_spectrum, reserved, 18);
R52_AT(R52_calib_spectrum, spect, 50);

struct R52_connman_data {
  // The 255-byte name puts property at 64 + 255 = 319 and value at 383; 383 + 255 = 638.
  char path[64];
  char name[255];
  char property[64];
  char value[255];
};
R52_SIZE(R52_connman_data, 638);
R52_AT(R52_connman_data, name, 64);
R52_AT(R52_connman_data, property, 319);
R52_AT(R52_connman_data, value, 383);

struct R52_wifi_list_entry {
  char path[64];
  char name[255];
  // After 64 + 255 bytes of text the numbers start at the odd offset 319; the two flags end the
  // record at 327.
  uint32_t strength;
  uint16_t connected;
  uint16_t online;
};
R52_SIZE(R52_wifi_list_entry, 327);
R52_AT(R52_wifi_list_entry, strength, 319);
R52_AT(R52_wifi_list_entry, connected, 323);
R52_AT(R52_wifi_list_entry, online, 325);

struct R52_ipv4_list_entry {
  char name[64];
  char method[16];
  // Each 20-byte address field holds a dotted IPv4 text of up to 15 characters plus its NUL.
  char address[20];
  char netmask[20];
  char gateway[20];
};
// 64 + 16 + 3 × 20 = 140.
R52_SIZE(R52_ipv4_list_entry, 140);
R52_AT(R52_ipv4_list_entry, method, 64);
R52_AT(R52_ipv4_list_entry, address, 80);
R52_AT(R52_ipv4_list_entry, netmask, 100);
R52_AT(R52_ipv4_list_entry, gateway, 120);

struct R52_ipv6_list_entry {
  char name[64];
  char method[16];
  // 64 + 16 puts address at 80; the further 64 + 8 + 64 + 16 bytes end the record at 232.
  char address[64];
  char prefix[8];
  char gateway[64];
  char privacy[16];
};
R52_SIZE(R52_ipv6_list_entry, 232);
R52_AT(R52_ipv6_list_entry, address, 80);
R52_AT(R52_ipv6_list_entry, prefix, 144);
R52_AT(R52_ipv6_list_entry, gateway, 152);
R52_AT(R52_ipv6_list_entry, privacy, 216);

#define R52_MAX_WIFI_ENTRIES 10
struct R52_wifi_ipv4_list {
  // After the 4-byte count come ten 327-byte entries (4–3273), ten 140-byte current settings
  // (3274–4673) and ten configured ones: 4674 + 1400 = 6074.
  uint32_t count;
  R52_wifi_list_entry entry[R52_MAX_WIFI_ENTRIES];
  R52_ipv4_list_entry ipv4[R52_MAX_WIFI_ENTRIES];
  R52_ipv4_list_entry ipv4_configure[R52_MAX_WIFI_ENTRIES];
};
R52_SIZE(R52_wifi_ipv4_list, 6074);
R52_AT(R52_wifi_ipv4_list, ipv4, 3274);
R52_AT(R52_wifi_ipv4_list, ipv4_configure, 4674);

struct R52_wifi_ipv6_list {
  // Same layout with 232-byte address entries: the configured list starts at 3274 + 2320 = 5594,
  // and the record is 7914 bytes in all.
  uint32_t count;
  R52_wifi_list_entry entry[R52_MAX_WIFI_ENTRIES];
  R52_ipv6_list_entry ipv6[R52_MAX_WIFI_ENTRIES];
  R52_ipv6_list_entry ipv6_configure[R52_MAX_WIFI_ENTRIES];
};
R52_SIZE(R52_wifi_ipv6_list, 7914);
R52_AT(R52_wifi_ipv6_list, ipv6, 3274);
R52_AT(R52_wifi_ipv6_list, ipv6_configure, 5594);

struct R52_usb_gadget_list {
  // One entry of each kind and no count: 327 + 140 + 140 + 232 + 232 = 1071.
  R52_wifi_list_entry entry;
  R52_ipv4_list_entry ipv4;
  R52_ipv4_list_entry ipv4_configure;
  R52_ipv6_list_entry ipv6;
  R52_ipv6_list_entry ipv6_configure;
};
R52_SIZE(R52_usb_gadget_list, 1071);
R52_AT(R52_usb_gadget_list, ipv4, 327);
R52_AT(R52_usb_gadget_list, ipv4_configure, 467);
R52_AT(R52_usb_gadget_list, ipv6, 607);
R52_AT(R52_usb_gadget_list, ipv6_configure, 839);

struct R52_wifi_connect {
  // 2 + 255 = 257 bytes.
  uint16_t status;
  char name[255];
};
R52_SIZE(R52_wifi_connect, 257);

// The status reply and the status event.
struct R52_status_data {
  // Holds the SYS_* bits of the codes header.
  uint16_t system_status;
  uint16_t hw_status;
  uint16_t gpp_status;
  uint16_t usb_status;
  uint16_t bt_status;
  // Holds the WIFI_* bits.
  uint16_t wifi_status;
  uint16_t led_status;
  uint16_t motionsens_status;
  // The eight 16-bit words fill bytes 0–15, and these reserved words fill 16–47.
  uint32_t reserved1[8];
  uint32_t record_survey;
  uint32_t alarm;
  uint32_t stabilization_status;
  uint16_t hours;
  uint16_t minutes;
  // This 16-bit field places wifi_signal at 66, and every later field sits at an offset of 2 mod
  // 4.
  uint16_t colon;
  uint32_t wifi_signal;
  uint32_t reserved2[7];
  // Holds the CHARGER_* bits.
  uint32_t bat_charger_status;
  float bat_voltage;
  float bat_gauge;
  float bat_change_rate;
  // The two reserved blocks, 20 and 40 bytes, keep the GPS fields starting at 174.
  uint32_t reserved3[5];
  uint32_t reserved4[10];
  uint32_t gps_power_status;
  uint32_t gps_comm_status;
  float gps_latitude;
  float gps_longitude;
  float gps_altitude;
  uint32_t gps_satellites;
  uint32_t gps_hour;
  uint32_t gps_minute;
  uint32_t gps_second;
  uint32_t gps_year;
  uint32_t gps_month;
  uint32_t gps_day;
  uint32_t reserved5[4];
  uint32_t lightsens_status;
  uint32_t lightsens_int;
  uint32_t lightsens_mono;
  uint32_t reserved6[4];
  float bg_acq_perc;
  float bg_avg_cps;
  uint32_t reserved7[16];
  // The two 16-bit words at 338–341 and dose_calib_status end the record at 346.
  uint16_t db_status;
  uint16_t db_suspend;
  // Holds the DOSE_CALIB_* bits.
  uint32_t dose_calib_status;
};
R52_SIZE(R52_status_data, 346);
R52_AT(R52_status_data, motionsens_status, 14);
R52_AT(R52_status_data, reserved1, 16);
R52_AT(R52_status_data, record_survey, 48);
R52_AT(R52_status_data, alarm, 52);
R52_AT(R52_status_data, stabilization_status, 56);
R52_AT(R52_status_data, hours, 60);
R52_AT(R52_status_data, minutes, 62);
R52_AT(R52_status_data, colon, 64);
R52_AT(R52_status_data, wifi_signal, 66);
R52_AT(R52_status_data, reserved2, 70);
R52_AT(R52_status_data, bat_charger_status, 98);
R52_AT(R52_status_data, bat_voltage, 102);
R52_AT(R52_status_data, bat_gauge, 106);
R52_AT(R52_status_data, bat_change_rate, 110);
R52_AT(R52_status_data, reserved3, 114);
R52_AT(R52_status_data, reserved4, 134);
R52_AT(R52_status_data, gps_power_status, 174);
R52_AT(R52_status_data, gps_comm_status, 178);
R52_AT(R52_status_data, gps_latitude, 182);
R52_AT(R52_status_data, gps_longitude, 186);
R52_AT(R52_status_data, gps_altitude, 190);
R52_AT(R52_status_data, gps_satellites, 194);
R52_AT(R52_status_data, gps_hour, 198);
R52_AT(R52_status_data, gps_minute, 202);
R52_AT(R52_status_data, gps_second, 206);
R52_AT(R52_status_data, gps_year, 210);
R52_AT(R52_status_data, gps_month, 214);
R52_AT(R52_status_data, gps_day, 218);
R52_AT(R52_status_data, reserved5, 222);
R52_AT(R52_status_data, lightsens_status, 238);
R52_AT(R52_status_data, lightsens_int, 242);
R52_AT(R52_status_data, lightsens_mono, 246);
R52_AT(R52_status_data, reserved6, 250);
R52_AT(R52_status_data, bg_acq_perc, 266);
R52_AT(R52_status_data, bg_avg_cps, 270);
R52_AT(R52_status_data, reserved7, 274);
R52_AT(R52_status_data, db_status, 338);
R52_AT(R52_status_data, db_suspend, 340);
R52_AT(R52_status_data, dose_calib_status, 342);

// The public parameters. A u16 field carries the low 16 bits of its
// parameter and is zero-extended on receipt.
struct R52_params {
  uint16_t ident_time; // neither sent nor taken
  uint16_t dose_units; // parameter dr_units
  uint16_t record_survey;
  // The three 16-bit fields before it end at 6, so this word starts at 6.
  uint32_t welcome_bmp_custom;
  uint32_t assay_time;
  // Thirty reserved words (14–133) start the next group of parameters at a fixed offset: contrast
  // at 134.
  uint32_t reserved1[30];
  uint16_t contrast;
  uint16_t usb_mode;
  uint16_t gps_enable;
  uint32_t lightint_thr1;
  uint32_t lightint_thr2;
  // 148 + 120 = 268, where the background group starts.
  uint32_t reserved2[30];
  uint32_t bg_const;
  uint16_t bg_acquire_len; // parameter bg_acquire
  uint16_t bg_floating;
  uint32_t reserved3[32];
  // A 16-bit status ahead of the thresholds moves the gamma group's words to 406, 410 and so on.
  uint16_t gamma_alarm_status;
  uint32_t gamma_alarm_threshold_l1;
  uint32_t gamma_alarm_threshold_count;
  uint32_t gamma_alarm_threshold_l2;
  uint32_t gamma_alarm_threshold_l3;
  uint32_t gamma_alarm_threshold_l4;
  uint32_t reserved4[29];
  uint16_t dose_alarm_status;
  float dose_alarm_threshold_l1;
  uint32_t dose_alarm_unit;
  uint16_t dose_rate_alarm_status;
  float dose_rate_alarm_threshold_l1;
  uint32_t dose_rate_alarm_threshold_count;
  uint32_t dose_rate_alarm_unit;
  // Levels 2–4 of both dose alarms come after the two level-1 blocks, at 566–589.
  float dose_alarm_threshold_l2;
  float dose_alarm_threshold_l3;
  float dose_alarm_threshold_l4;
  float dose_rate_alarm_threshold_l2;
  float dose_rate_alarm_threshold_l3;
  float dose_rate_alarm_threshold_l4;
  uint32_t reserved5[26];
  uint16_t neutron_alarm_status;
  uint32_t neutron_alarm_threshold_l1;
  uint32_t neutron_alarm_filter_len;
  uint32_t neutron_alarm_threshold_l2;
  uint32_t neutron_alarm_threshold_l3;
  uint32_t neutron_alarm_threshold_l4;
  uint32_t reserved6[29];
  // Three 16-bit audio words fill 832–837, then 28 reserved words run to 949.
  uint16_t audio_volume;
  uint16_t audio_mode;
  uint16_t audio_sweep_threshold;
  uint32_t reserved7[28];
  uint32_t calib_check;
  uint32_t calib_period;
  float nai2gm_dt_switch;
  float gm_dead_time;
  float nai_dr_calib;
  float nai_dr_nominal;
  // A 16-bit unit follows four floats (958–973), so the reserved block starts at 976.
  uint16_t nai_dr_units;
  uint32_t reserved8[32];
  float gm_dr_calib;
  float gm_dr_nominal;
  uint16_t gm_dr_units;
  uint32_t reserved9[32];
  // This group starts at 1242; reserved10 (1246–1273) puts the eighteen neutron shape limits at
  // 1274–1345.
  uint32_t automatic_mode;
  uint32_t reserved10[7];
  uint32_t neut_min_diff;
  uint32_t neut_min_pos_ampl;
  uint32_t neut_min_neg_ampl;
  uint32_t neut_min_pos_rise_time;
  uint32_t neut_min_pos_fall_time;
  uint32_t neut_min_neg_rise_time;
  uint32_t neut_min_neg_tail1;
  uint32_t neut_min_neg_tail2;
  uint32_t neut_min_neg_tail3;
  uint32_t neut_max_diff;
  uint32_t neut_max_pos_ampl;
  uint32_t neut_max_neg_ampl;
  uint32_t neut_max_pos_rise_time;
  uint32_t neut_max_pos_fall_time;
  uint32_t neut_max_neg_rise_time;
  uint32_t neut_max_neg_tail1;
  uint32_t neut_max_neg_tail2;
  uint32_t neut_max_neg_tail3;
  uint32_t reserved11[4];
  // A text field at 1362, holding a passphrase of at most 31 characters plus its NUL.
  char manual_mode_passphrase[32];
  // The last field, 1394–1397, completes the 1398-byte record.
  uint32_t active_meas_method;
};
R52_SIZE(R52_params, 1398);
R52_AT(R52_params, dose_units, 2);
R52_AT(R52_params, record_survey, 4);
R52_AT(R52_params, welcome_bmp_custom, 6);
R52_AT(R52_params, assay_time, 10);
R52_AT(R52_params, reserved1, 14);
R52_AT(R52_params, contrast, 134);
R52_AT(R52_params, usb_mode, 136);
R52_AT(R52_params, gps_enable, 138);
R52_AT(R52_params, lightint_thr1, 140);
R52_AT(R52_params, lightint_thr2, 144);
R52_AT(R52_params, reserved2, 148);
R52_AT(R52_params, bg_const, 268);
R52_AT(R52_params, bg_acquire_len, 272);
R52_AT(R52_params, bg_floating, 274);
R52_AT(R52_params, reserved3, 276);
R52_AT(R52_params, gamma_alarm_status, 404);
R52_AT(R52_params, gamma_alarm_threshold_l1, 406);
R52_AT(R52_params, gamma_alarm_threshold_count, 410);
R52_AT(R52_params, gamma_alarm_threshold_l2, 414);
R52_AT(R52_params, gamma_alarm_threshold_l3, 418);
R52_AT(R52_params, gamma_alarm_threshold_l4, 422);
R52_AT(R52_params, reserved4, 426);
R52_AT(R52_params, dose_alarm_status, 542);
R52_AT(R52_params, dose_alarm_threshold_l1, 544);
R52_AT(R52_params, dose_alarm_unit, 548);
R52_AT(R52_params, dose_rate_alarm_status, 552);
R52_AT(R52_params, dose_rate_alarm_threshold_l1, 554);
R52_AT(R52_params, dose_rate_alarm_threshold_count, 558);
R52_AT(R52_params, dose_rate_alarm_unit, 562);
R52_AT(R52_params, dose_alarm_threshold_l2, 566);
R52_AT(R52_params, dose_alarm_threshold_l3, 570);
R52_AT(R52_params, dose_alarm_threshold_l4, 574);
R52_AT(R52_params, dose_rate_alarm_threshold_l2, 578);
R52_AT(R52_params, dose_rate_alarm_threshold_l3, 582);
R52_AT(R52_params, dose_rate_alarm_threshold_l4, 586);
R52_AT(R52_params, reserved5, 590);
R52_AT(R52_params, neutron_alarm_status, 694);
R52_AT(R52_params, neutron_alarm_threshold_l1, 696);
R52_AT(R52_params, neutron_alarm_filter_len, 700);
R52_AT(R52_params, neutron_alarm_threshold_l2, 704);
R52_AT(R52_params, neutron_alarm_threshold_l3, 708);
R52_AT(R52_params, neutron_alarm_threshold_l4, 712);
R52_AT(R52_params, reserved6, 716);
R52_AT(R52_params, audio_volume, 832);
R52_AT(R52_params, audio_mode, 834);
R52_AT(R52_params, audio_sweep_threshold, 836);
R52_AT(R52_params, reserved7, 838);
R52_AT(R52_params, calib_check, 950);
R52_AT(R52_params, calib_period, 954);
R52_AT(R52_params, nai2gm_dt_switch, 958);
R52_AT(R52_params, gm_dead_time, 962);
R52_AT(R52_params, nai_dr_calib, 966);
R52_AT(R52_params, nai_dr_nominal, 970);
R52_AT(R52_params, nai_dr_units, 974);
R52_AT(R52_params, reserved8, 976);
R52_AT(R52_params, gm_dr_calib, 1104);
R52_AT(R52_params, gm_dr_nominal, 1108);
R52_AT(R52_params, gm_dr_units, 1112);
R52_AT(R52_params, reserved9, 1114);
R52_AT(R52_params, automatic_mode, 1242);
R52_AT(R52_params, reserved10, 1246);
R52_AT(R52_params, neut_min_diff, 1274);
R52_AT(R52_params, neut_max_diff, 1310);
R52_AT(R52_params, neut_max_neg_tail3, 1342);
R52_AT(R52_params, reserved11, 1346);
R52_AT(R52_params, manual_mode_passphrase, 1362);
R52_AT(R52_params, active_meas_method, 1394);

// ---- Event payloads ---------------------------------------------------------

struct R52_spectrum_event {
  uint16_t type; // R52_spectrum_type
  // The spectrum record starts at byte 2, so its channels start at 2 + 116 = 118 within the event.
  R52_spectrum_data spectrum;
};
R52_SIZE(R52_spectrum_event, 4214);
R52_AT(R52_spectrum_event, spectrum, 2);

struct R52_keyboard_data {
  uint32_t data_type; // 0
  uint32_t key;       // input key code
};
R52_SIZE(R52_keyboard_data, 8);

struct R52_total_data {
  // The two-byte flags word puts every following field at 2 mod 4; 2 + 10 × 4 = 42.
  uint16_t flags;
  uint32_t gamma_total;
  uint32_t gm_total;
  uint32_t neut_all;
  uint32_t neut_ok;
  uint32_t gamma_20hz;
  float dose_rate;
  float acc_dose;
  float dose_rate_nai;
  float dose_rate_gm;
  // For example, a unit code of 3 travels as 3.0f.
  float dose_units; // the integer unit code as a float
};
R52_SIZE(R52_total_data, 42);
R52_AT(R52_total_data, gamma_total, 2);
R52_AT(R52_total_data, gm_total, 6);
R52_AT(R52_total_data, neut_all, 10);
R52_AT(R52_total_data, neut_ok, 14);
R52_AT(R52_total_data, gamma_20hz, 18);
R52_AT(R52_total_data, dose_rate, 22);
R52_AT(R52_total_data, acc_dose, 26);
R52_AT(R52_total_data, dose_rate_nai, 30);
R52_AT(R52_total_data, dose_rate_gm, 34);
R52_AT(R52_total_data, dose_units, 38);

struct R52_progress_indication {
  uint32_t id; // R52_PROGRESS_*
  uint32_t arg[4];
};
R52_SIZE(R52_progress_indication, 20);

struct R52_assay_result {
  // Two 8-byte texts of up to 7 characters each, then four floats: 16 + 16 = 32.
  char name[8];
  char unit[8];
  float value;
  float corr;
  float det_limit;
  float alarm_limit;
};
R52_SIZE(R52_assay_result, 32);
R52_AT(R52_assay_result, value, 16);
R52_AT(R52_assay_result, alarm_limit, 28);

#define R52_MAX_ASSAY_RESULTS 6
struct R52_assay_results {
  // count (2) and method (16) end at 18. With reserved the floats start at 20, the six results at
  // 36, and 36 + 6 × 32 = 228.
  uint16_t count;
  char method[16];
  uint8_t reserved[2]; // the wire keeps the gap in front of q_of_fit
  float q_of_fit;
  float gain_correction;
  float dose;
  float dr;
  R52_assay_result results[R52_MAX_ASSAY_RESULTS];
};
R52_SIZE(R52_assay_results, 228);
R52_AT(R52_assay_results, method, 2);
R52_AT(R52_assay_results, q_of_fit, 20);
R52_AT(R52_assay_results, gain_correction, 24);
R52_AT(R52_assay_results, dose, 28);
R52_AT(R52_assay_results, dr, 32);
R52_AT(R52_assay_results, results, 36);

struct R52_adc_raw_data {
  // Two 16-bit words and four reserved words end the header at 20; 2048 words follow, for 20 +
  // 8192 = 8212.
  uint16_t adc_num;
  uint16_t buff_len;
  uint32_t reserved[4];
  uint32_t data[2048];
};
R52_SIZE(R52_adc_raw_data, 8212);
R52_AT(R52_adc_raw_data, data, 20);

// ---- Bulk transfer ----------------------------------------------------------

struct R52_tx_buff_info {
  uint32_t length;     // always 4
  uint32_t chunk_size; // always R52_TX_CHUNK_SIZE
};
R52_SIZE(R52_tx_buff_info, 8);

struct R52_tx_buff_prepare_req {
  uint32_t type; // R52_tx_buff_type
  uint32_t args[16]; // [0] buffer index; [1] record id or kind; [3], [4] date range
};
R52_SIZE(R52_tx_buff_prepare_req, 68);

struct R52_tx_buff_prepare_rsp {
  uint32_t length; // 0
  uint32_t args[16]; // [0] number of records prepared
};
R52_SIZE(R52_tx_buff_prepare_rsp, 68);

struct R52_tx_buff_get_req {
  // Three words, 12 bytes.
  uint32_t pos;
  uint32_t chunk_size;
  uint32_t buff_index;
};
R52_SIZE(R52_tx_buff_get_req, 12);

// Sent with length bytes of buff only: 8 + length bytes on the wire.
struct R52_tx_buff_get_rsp {
  uint32_t length;
  uint32_t buff_index;
  // Example: a reply with length 3660 takes 8 + 3660 = 3668 bytes, not the full struct.
  uint8_t buff[R52_TX_CHUNK_SIZE];
};
R52_SIZE(R52_tx_buff_get_rsp, 8 + R52_TX_CHUNK_SIZE);
R52_AT(R52_tx_buff_get_rsp, buff, 8);

struct R52_gps_data {
  uint32_t flags;
  // The three floats sit at 8–19 and the time words at 20–31.
  uint32_t satelittes;
  float latitude;
  float longitude;
  float altitude;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
};
R52_SIZE(R52_gps_data, 32);
R52_AT(R52_gps_data, latitude, 8);
R52_AT(R52_gps_data, hour, 20);

#define R52_SURVEY_SECONDS 60
struct R52_survey_entry {
  uint32_t record_id;
  uint32_t timestamp;
  // Signed, unlike the record's other counters.
  int32_t num_seconds;
  uint32_t reserved[16];
  // Seven 60-entry arrays of 240 bytes each fill 76–1755, then 60 GPS records of 32 bytes run to
  // 3675.
  uint32_t note_id[R52_SURVEY_SECONDS];
  uint32_t flags[R52_SURVEY_SECONDS];
  uint32_t gamma_total[R52_SURVEY_SECONDS];
  uint32_t gm_total[R52_SURVEY_SECONDS];
  uint32_t neut_total[R52_SURVEY_SECONDS];
  float dose[R52_SURVEY_SECONDS];
  float dose_rate[R52_SURVEY_SECONDS];
  R52_gps_data gps_data[R52_SURVEY_SECONDS];
};
R52_SIZE(R52_survey_entry, 3676);
R52_AT(R52_survey_entry, reserved, 12);
R52_AT(R52_survey_entry, note_id, 76);
R52_AT(R52_survey_entry, flags, 316);
R52_AT(R52_survey_entry, gamma_total, 556);
R52_AT(R52_survey_entry, gm_total, 796);
R52_AT(R52_survey_entry, neut_total, 1036);
R52_AT(R52_survey_entry, dose, 1276);
R52_AT(R52_survey_entry, dose_rate, 1516);
R52_AT(R52_survey_entry, gps_data, 1756);

#define R52_ALARM_SECONDS 240
struct R52_alarm_entry {
  // The largest of the entries here (13560 bytes); the size check after the records holds it to
  // one transfer buffer.
  uint32_t id;
  uint32_t record_id;
  uint32_t timestamp;
  uint32_t alarm_mask;
  uint32_t num_survey_seconds;
  uint32_t note_id;
  uint32_t reserved[16];
  R52_gps_data gps_data;
  // Six 240-entry arrays of 960 bytes each start at 120, then 240 GPS records follow: 5880 + 7680
  // = 13560.
  uint32_t flags[R52_ALARM_SECONDS];
  uint32_t gamma_total[R52_ALARM_SECONDS];
  uint32_t gm_total[R52_ALARM_SECONDS];
  uint32_t neut_total[R52_ALARM_SECONDS];
  float dose[R52_ALARM_SECONDS];
  float dose_rate[R52_ALARM_SECONDS];
  R52_gps_data gps_data_s[R52_ALARM_SECONDS];
};
R52_SIZE(R52_alarm_entry, 13560);
R52_AT(R52_alarm_entry, note_id, 20);
R52_AT(R52_alarm_entry, reserved, 24);
R52_AT(R52_alarm_entry, gps_data, 88);
R52_AT(R52_alarm_entry, flags, 120);
R52_AT(R52_alarm_entry, gamma_total, 1080);
R52_AT(R52_alarm_entry, gm_total, 2040);
R52_AT(R52_alarm_entry, neut_total, 3000);
R52_AT(R52_alarm_entry, dose, 3960);
R52_AT(R52_alarm_entry, dose_rate, 4920);
R52_AT(R52_alarm_entry, gps_data_s, 5880);

struct R52_stab_entry {
  uint32_t record_id;
  uint32_t timestamp;
  uint32_t result;
  uint32_t pattern;
  float selected_pp;
  float found_pp;
  int32_t hv_old;
  int32_t hv_new;
  float gain_old;
  float gain_new;
  // Forty bytes of stabilisation data come first, then the spectrum: 40 + 4212 = 4252.
  R52_spectrum_data spect;
};
R52_SIZE(R52_stab_entry, 4252);
R52_AT(R52_stab_entry, selected_pp, 16);
R52_AT(R52_stab_entry, hv_old, 24);
R52_AT(R52_stab_entry, gain_new, 36);
R52_AT(R52_stab_entry, spect, 40);

struct R52_calib_entry {
  uint32_t record_id;
  // The 16-bit type moves timestamp to 6 and the text to 26; 26 + 256 = 282.
  uint16_t type;
  uint32_t timestamp;
  uint32_t reserved[4];
  char text[256];
};
R52_SIZE(R52_calib_entry, 282);
R52_AT(R52_calib_entry, type, 4);
R52_AT(R52_calib_entry, timestamp, 6);
R52_AT(R52_calib_entry, reserved, 10);
R52_AT(R52_calib_entry, text, 26);

struct R52_assay_entry {
  uint32_t record_id;
  uint32_t timestamp;
  uint32_t assay_time;
  uint32_t note_id;
  uint32_t flags;
  float dose;
  float dr;
  // Seven words (0–27) and sixteen reserved words reach 92; the GPS record, the 228-byte results
  // and two spectra follow.
  uint32_t reserved[16];
  R52_gps_data gps_data;
  R52_assay_results results;
  R52_spectrum_data spect;    // 1024 channels
  // The same 4212-byte record as spect, with only its first nch entries used: 4564 + 4212 = 8776.
  R52_spectrum_data spect256; // 256 channels
};
R52_SIZE(R52_assay_entry, 8776);
R52_AT(R52_assay_entry, flags, 16);
R52_AT(R52_assay_entry, dose, 20);
R52_AT(R52_assay_entry, dr, 24);
R52_AT(R52_assay_entry, reserved, 28);
R52_AT(R52_assay_entry, gps_data, 92);
R52_AT(R52_assay_entry, results, 124);
R52_AT(R52_assay_entry, spect, 352);
R52_AT(R52_assay_entry, spect256, 4564);

// ---- Discovery ---------------------------------------------------------------

// The announcement (code 8600) that an instrument sends on the network, to
// all or to one requester: its serial number and its Wi-Fi addresses.
struct message_t {
  // Up to 9 characters plus NUL.
  char serial[10];
  // Dotted IPv4 text of up to 15 characters plus NUL.
  char ipv4[16];
  // IPv6 text of up to 39 characters plus NUL; 26 + 40 = 66.
  char ipv6[40];
};
R52_SIZE(message_t, 66);
R52_AT(message_t, ipv4, 10);
R52_AT(message_t, ipv6, 26);

#pragma pack(pop)

// Every entry must fit one bulk-transfer buffer.
static_assert(sizeof(R52_alarm_entry) <= RLK_TX_BUFFER_SIZE);

// Copies text into a fixed-size wire field: cut to width - 1 bytes and always
// NUL-terminated, the rest zero.
inline void R52_copy_text(char* dst, size_t width, const char* src) {
  // A zero width writes nothing.
  if (width == 0) return;
  // strnlen reads no more than width − 1 bytes of src, and a null src counts as empty.
  size_t n = src ? strnlen(src, width - 1) : 0;
  if (n) memcpy(dst, src, n);
  // Zeroes from the end of the text to the end of the field. Example: width 8 and src "ABCDEFGHIJ"
  // give n = 7, so "ABCDEFG" is written followed by one zero byte; a null src gives eight zero
  // bytes.
  memset(dst + n, 0, width - n);
}

#undef R52_AT
#undef R52_SIZE
