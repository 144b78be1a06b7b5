// The instrument's commands, one function each: link id first, wait_rsp
// last, the result of RLK_send_cmd (0, 1, 255 or a transport error).
//
// A reply record is written to the caller's record only when the reply has
// exactly the record's size; a reply of another size is an error (1) and
// leaves the record as it was. Text fields are sent NUL-terminated, cut to
// their width less one byte.
#pragma once

#include "rlk_comm/rlk_comm.h"

// Time-outs that differ from RLK_CMD_TIMEOUT (ms).
#define R52_TX_BUFF_TIMEOUT 3000
#define R52_TX_BUFF_PREPARE_TIMEOUT 20000

// Copies UTF-8 text into a wire field of width bytes: cut to width - 1 bytes
// at a character boundary, NUL-terminated, zero-padded.
void R52_put_text(char* field, int width, const char* text);

int R52_get_versions(int id, R52_versions* versions, int wait_rsp);
int R52_get_time(int id, R52_date_time* time, int wait_rsp);
int R52_set_time(int id, const R52_date_time* time, int wait_rsp);
// serial: 9 bytes, NUL-terminated.
int R52_get_serial_number(int id, char* serial, int wait_rsp);
// The GUI's version text, in an 8-byte field.
int R52_set_gui_serial(int id, const char* text, int wait_rsp);
int R52_get_date(int id, R52_date_time* date, int wait_rsp);
int R52_set_date(int id, const R52_date_time* date, int wait_rsp);
int R52_get_event_filter(int id, R52_event_filter* filter, int wait_rsp);
int R52_set_event_filter(int id, uint32_t filter, int wait_rsp);
int R52_get_inhibition(int id, R52_inhibition* inhibition, int wait_rsp);
int R52_set_inhibition(int id, const R52_inhibition* inhibition, int wait_rsp);
int R52_restart(int id, int wait_rsp);
int R52_setup_display(int id, uint32_t reinit, int wait_rsp);
int R52_emulate_key(int id, uint32_t key, int wait_rsp);
int R52_get_params(int id, R52_params* params, int wait_rsp);
int R52_set_params(int id, const R52_params* params, int wait_rsp);
int R52_get_status(int id, R52_status_data* status, int wait_rsp);
int R52_get_gps_power(int id, uint32_t* power, int wait_rsp);
int R52_set_gps_power(int id, uint32_t power, int wait_rsp);
int R52_reacquire_background(int id, int wait_rsp);
int R52_confirm_alarms(int id, uint32_t state, int wait_rsp);
int R52_set_default_params(int id, int wait_rsp);
int R52_load_default_params(int id, int wait_rsp);
int R52_set_leds(int id, uint32_t mask, int wait_rsp);
int R52_get_leds(int id, int wait_rsp);
int R52_start_cs_stab_acc_spectrum(int id, int wait_rsp);
int R52_stop_cs_stab_acc_spectrum(int id, int wait_rsp);
int R52_clear_accumulated_spectrum(int id, int wait_rsp);
int R52_start_accumulated_spectrum(int id, uint32_t total_time, int wait_rsp);
int R52_stop_accumulated_spectrum(int id, int wait_rsp);
int R52_start_assay_acc_spectrum(int id, int wait_rsp);
int R52_stop_assay_acc_spectrum(int id, int wait_rsp);
int R52_record_survey(int id, uint32_t on, int wait_rsp);
// The data simulator replays its alarm files once (R52_SIM_ALARM_ bits).
int R52_simulate_alarm(int id, uint32_t kind, int wait_rsp);
int R52_delete_record_id(int id, const R52_delete_record* record, int wait_rsp);
int R52_store_assay(int id, int wait_rsp);
int R52_assign_note(int id, const R52_note_info* note, int wait_rsp);
int R52_get_memory_usage(int id, R52_memory_usage* usage, int wait_rsp);
int R52_save_calib_log(int id, const R52_log_entry* log, int wait_rsp);
int R52_check_calib_date(int id, uint32_t type, R52_check_calib* log, int wait_rsp);
int R52_start_record_audio(int id, uint32_t* note_id, int wait_rsp);
int R52_stop_record_audio(int id, int wait_rsp);
int R52_play_audio(int id, uint32_t note_id, int wait_rsp);
int R52_stop_audio(int id, int wait_rsp);
int R52_prepare_note_db(int id, uint32_t note_id, uint32_t* file_note_id, int wait_rsp);
int R52_get_calibration_method_names(int id, R52_calibration_method_name* names, int wait_rsp);
// method: the method's name (a 16-byte field).
int R52_get_calibration_methods(int id, const char* method, R52_calibration_methods* methods,
                                int wait_rsp);
int R52_save_calibration_methods(int id, const R52_calibration_methods* methods, int wait_rsp);
int R52_save_calibration_spect(int id, const R52_calib_spect_info* info, int wait_rsp);
int R52_upload_calibration_spectrum(int id, const R52_calib_spectrum* spectrum, int wait_rsp);
int R52_download_calibration_spectrum(int id, const R52_calib_spect_info* info,
                                      R52_calib_spectrum* spectrum, int wait_rsp);
int R52_power_off(int id, int wait_rsp);
int R52_welcome(int id, int wait_rsp);
int R52_tx_buff_info(int id, uint32_t buff_index, struct R52_tx_buff_info* info, int wait_rsp);
int R52_tx_buff_prepare(int id, const R52_tx_buff_prepare_req* req, R52_tx_buff_prepare_rsp* rsp,
                        int wait_rsp);
// The reply is the chunk's 8-byte head and its length bytes; a reply whose
// size disagrees with its length is an error.
int R52_tx_buff_get(int id, const R52_tx_buff_get_req* req, R52_tx_buff_get_rsp* rsp, int wait_rsp);
int R52_set_adc_param(int id, uint32_t adc, uint32_t type, int wait_rsp);
int R52_get_motion_sensor_data(int id, R52_motion_sensor* data, int wait_rsp);
int R52_get_usb_gadget_list(int id, R52_usb_gadget_list* list, int wait_rsp);
int R52_get_wifi_ipv4_list(int id, R52_wifi_ipv4_list* list, int wait_rsp);
int R52_get_wifi_ipv6_list(int id, R52_wifi_ipv6_list* list, int wait_rsp);
int R52_connect_wifi(int id, const R52_wifi_connect* request, int wait_rsp);
int R52_set_wifi(int id, uint32_t on, int wait_rsp);
// passphrase: a 255-byte field.
int R52_set_passphrase(int id, const char* passphrase, int wait_rsp);
int R52_set_ipv4(int id, const R52_ipv4_list_entry* entry, int wait_rsp);
int R52_set_ipv6(int id, const R52_ipv6_list_entry* entry, int wait_rsp);
int R52_send_assay_results(int id, int wait_rsp);

// The probe of an R52 link: the serial-number request, and its test.
int R52_probe(int id, int num_try);
int R52_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try);
