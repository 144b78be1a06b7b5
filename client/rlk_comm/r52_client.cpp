// The instrument's command wrappers.
#include "rlk_comm/r52_client.h"

#include "rlk_comm/wrap.h"

using namespace rlk_wrap;

// The cut is decided by text[n], the first byte not copied. If it is a continuation byte, the copy
// would split a character. Example: width 8 and the bytes a b c d e f C3 A9. strnlen gives n = 7,
// and text[7] = A9 is a continuation byte, so k backs up to 6, where C3 is a lead byte. The field
// becomes "abcdef" and two zeros.
void R52_put_text(char* field, int width, const char* text) {
  // A null field or a width of zero or less writes nothing; a null text gives a field of all
  // zeros.
  if (!field || width <= 0) return;
  // Limiting strnlen to width - 1 always leaves at least one byte for the terminating NUL.
  size_t n = text ? strnlen(text, (size_t)width - 1) : 0;
  // Never end inside a UTF-8 sequence: back up over its continuation bytes.
  if (text && n == (size_t)width - 1 && text[n] != 0) {
    size_t k = n;
    while (k > 0 && ((uint8_t)text[k] & 0xC0) == 0x80) --k;
    n = k;
  }
  if (n) memcpy(field, text, n);
  // Every byte from n to the end of the field is zeroed, which writes the NUL and the padding.
  // Callers can therefore pass uninitialised fields.
  memset(field + n, 0, (size_t)width - n);
}

int R52_get_versions(int id, R52_versions* v, int w) { return get(id, R52_CMD_GET_VERSIONS, v, w); }
int R52_get_time(int id, R52_date_time* t, int w) { return get(id, R52_CMD_GET_TIME, t, w); }
int R52_set_time(int id, const R52_date_time* t, int w) {
  return send(id, R52_CMD_SET_TIME, t, sizeof *t, w);
}

int R52_get_serial_number(int id, char* serial, int w) {
  char raw[8];
  // The reply is 8 characters with no terminator, so it lands in raw rather than in serial. A null
  // serial passes no reply buffer.
  int rc = get(id, R52_CMD_GET_SERIAL, nullptr, 0, serial ? &raw : nullptr, w);
  // Serial is written only on success while waiting. Otherwise it is left as it was, and serial[8]
  // is then set as the terminator.
  if (rc == RLK_OK && serial && w) {
    memcpy(serial, raw, sizeof raw);
    serial[8] = 0;
  }
  return rc;
}

int R52_set_gui_serial(int id, const char* text, int w) {
  char field[8];
  // The text is cut to 7 bytes plus NUL; the device's field has no room for more.
  R52_put_text(field, sizeof field, text);
  return send(id, R52_CMD_SET_GUI_SERIAL, field, sizeof field, w);
}

int R52_get_date(int id, R52_date_time* d, int w) { return get(id, R52_CMD_GET_DATE, d, w); }
int R52_set_date(int id, const R52_date_time* d, int w) {
  return send(id, R52_CMD_SET_DATE, d, sizeof *d, w);
}
int R52_get_event_filter(int id, R52_event_filter* f, int w) {
  return get(id, R52_CMD_GET_EVENT_FILTER, f, w);
}
int R52_set_event_filter(int id, uint32_t f, int w) { return send_value(id, R52_CMD_SET_EVENT_FILTER, f, w); }
int R52_get_inhibition(int id, R52_inhibition* i, int w) { return get(id, R52_CMD_GET_INHIBITION, i, w); }
int R52_set_inhibition(int id, const R52_inhibition* i, int w) {
  return send(id, R52_CMD_SET_INHIBITION, i, sizeof *i, w);
}
int R52_restart(int id, int w) { return send(id, R52_CMD_RESTART, nullptr, 0, w); }
int R52_setup_display(int id, uint32_t v, int w) { return send_value(id, R52_CMD_SETUP_DISPLAY, v, w); }
int R52_emulate_key(int id, uint32_t key, int w) { return send_value(id, R52_CMD_EMULATE_KEY, key, w); }
int R52_get_params(int id, R52_params* p, int w) { return get(id, R52_CMD_GET_PARAMS, p, w); }
int R52_set_params(int id, const R52_params* p, int w) {
  return send(id, R52_CMD_SET_PARAMS, p, sizeof *p, w);
}
int R52_get_status(int id, R52_status_data* s, int w) { return get(id, R52_CMD_GET_STATUS, s, w); }
int R52_get_gps_power(int id, uint32_t* p, int w) { return get(id, R52_CMD_GET_GPS_POWER, p, w); }
int R52_set_gps_power(int id, uint32_t p, int w) { return send_value(id, R52_CMD_SET_GPS_POWER, p, w); }
int R52_reacquire_background(int id, int w) { return send(id, R52_CMD_REACQUIRE_BACKGROUND, nullptr, 0, w); }
int R52_confirm_alarms(int id, uint32_t s, int w) { return send_value(id, R52_CMD_CONFIRM_ALARMS, s, w); }
int R52_set_default_params(int id, int w) { return send(id, R52_CMD_SET_DEFAULT_PARAMS, nullptr, 0, w); }
int R52_load_default_params(int id, int w) { return send(id, R52_CMD_LOAD_DEFAULT_PARAMS, nullptr, 0, w); }
int R52_set_leds(int id, uint32_t mask, int w) { return send_value(id, R52_CMD_SET_LEDS, mask, w); }
// No reply record is passed, so only the result code reaches the caller.
int R52_get_leds(int id, int w) { return send(id, R52_CMD_GET_LEDS, nullptr, 0, w); }
int R52_start_cs_stab_acc_spectrum(int id, int w) {
  return send(id, R52_CMD_START_CS_STAB_ACC_SPECTRUM, nullptr, 0, w);
}
int R52_stop_cs_stab_acc_spectrum(int id, int w) {
  return send(id, R52_CMD_STOP_CS_STAB_ACC_SPECTRUM, nullptr, 0, w);
}
int R52_clear_accumulated_spectrum(int id, int w) {
  return send(id, R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, nullptr, 0, w);
}
int R52_start_accumulated_spectrum(int id, uint32_t t, int w) {
  return send_value(id, R52_CMD_START_ACCUMULATED_SPECTRUM, t, w);
}
int R52_stop_accumulated_spectrum(int id, int w) {
  return send(id, R52_CMD_STOP_ACCUMULATED_SPECTRUM, nullptr, 0, w);
}
int R52_start_assay_acc_spectrum(int id, int w) {
  return send(id, R52_CMD_START_ASSAY_ACC_SPECTRUM, nullptr, 0, w);
}
int R52_stop_assay_acc_spectrum(int id, int w) {
  return send(id, R52_CMD_STOP_ASSAY_ACC_SPECTRUM, nullptr, 0, w);
}
int R52_record_survey(int id, uint32_t on, int w) { return send_value(id, R52_CMD_RECORD_SURVEY, on, w); }
int R52_simulate_alarm(int id, uint32_t kind, int w) { return send_value(id, R52_CMD_SIMULATE_ALARM, kind, w); }
int R52_delete_record_id(int id, const R52_delete_record* r, int w) {
  return send(id, R52_CMD_DELETE_RECORD_ID, r, sizeof *r, w);
}
int R52_store_assay(int id, int w) { return send(id, R52_CMD_STORE_ASSAY, nullptr, 0, w); }
int R52_assign_note(int id, const R52_note_info* n, int w) {
  return send(id, R52_CMD_ASSIGN_NOTE, n, sizeof *n, w);
}
int R52_get_memory_usage(int id, R52_memory_usage* u, int w) { return get(id, R52_CMD_GET_MEMORY_USAGE, u, w); }
int R52_save_calib_log(int id, const R52_log_entry* l, int w) {
  return send(id, R52_CMD_SAVE_CALIB_LOG, l, sizeof *l, w);
}
int R52_check_calib_date(int id, uint32_t type, R52_check_calib* log, int w) {
  // The 4-byte type is the request payload and log receives the reply.
  return get(id, R52_CMD_CHECK_CALIB_DATE, &type, sizeof type, log, w);
}
int R52_start_record_audio(int id, uint32_t* note_id, int w) {
  return get(id, R52_CMD_START_RECORD_AUDIO, note_id, w);
}
int R52_stop_record_audio(int id, int w) { return send(id, R52_CMD_STOP_RECORD_AUDIO, nullptr, 0, w); }
int R52_play_audio(int id, uint32_t note_id, int w) { return send_value(id, R52_CMD_PLAY_AUDIO, note_id, w); }
int R52_stop_audio(int id, int w) { return send(id, R52_CMD_STOP_AUDIO, nullptr, 0, w); }
int R52_prepare_note_db(int id, uint32_t note_id, uint32_t* file_note_id, int w) {
  // The note id goes out as the 4-byte request, and the file's note id comes back in file_note_id.
  return get(id, R52_CMD_PREPARE_NOTE_DB, &note_id, sizeof note_id, file_note_id, w);
}
int R52_get_calibration_method_names(int id, R52_calibration_method_name* n, int w) {
  return get(id, R52_CMD_GET_CALIBRATION_METHOD_NAMES, n, w);
}
int R52_get_calibration_methods(int id, const char* method, R52_calibration_methods* m, int w) {
  char field[16];
  // A method name longer than 15 bytes is cut at a character boundary so it fits the 16-byte field
  // with its NUL.
  R52_put_text(field, sizeof field, method);
  return get(id, R52_CMD_GET_CALIBRATION_METHODS, field, sizeof field, m, w);
}
int R52_save_calibration_methods(int id, const R52_calibration_methods* m, int w) {
  return send(id, R52_CMD_SAVE_CALIBRATION_METHODS, m, sizeof *m, w);
}
int R52_save_calibration_spect(int id, const R52_calib_spect_info* i, int w) {
  return send(id, R52_CMD_SAVE_CALIBRATION_SPECT, i, sizeof *i, w);
}
int R52_upload_calibration_spectrum(int id, const R52_calib_spectrum* s, int w) {
  return send(id, R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, s, sizeof *s, w);
}
int R52_download_calibration_spectrum(int id, const R52_calib_spect_info* i, R52_calib_spectrum* s,
                                      int w) {
  // The info record is the request and the spectrum is the reply.
  return get(id, R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM, i, sizeof *i, s, w);
}
int R52_power_off(int id, int w) { return send(id, R52_CMD_POWER_OFF, nullptr, 0, w); }
int R52_welcome(int id, int w) { return send(id, R52_CMD_WELCOME, nullptr, 0, w); }

int R52_tx_buff_info(int id, uint32_t buff_index, struct R52_tx_buff_info* info, int w) {
  // Uses R52_TX_BUFF_TIMEOUT (3 s), with the buffer index as the request.
  return get(id, R52_CMD_TX_BUFF_INFO, &buff_index, sizeof buff_index, info, w, R52_TX_BUFF_TIMEOUT);
}

int R52_tx_buff_prepare(int id, const R52_tx_buff_prepare_req* req, R52_tx_buff_prepare_rsp* rsp, int w) {
  // Preparing the buffer may run long, so this uses R52_TX_BUFF_PREPARE_TIMEOUT (20 s).
  return get(id, R52_CMD_TX_BUFF_PREPARE, req, sizeof *req, rsp, w, R52_TX_BUFF_PREPARE_TIMEOUT);
}

int R52_tx_buff_get(int id, const R52_tx_buff_get_req* req, R52_tx_buff_get_rsp* rsp, int w) {
  // Without a record or without waiting there is no reply to check, so the request goes through
  // the plain send path.
  if (!rsp || !w)
    return send(id, R52_CMD_TX_BUFF_GET, req, sizeof *req, w, R52_TX_BUFF_TIMEOUT);
  int len = 0;
  // The reply's size depends on its chunk, so the whole record is given as the upper bound and len
  // reports how many bytes arrived.
  int rc = RLK_send_cmd(id, R52_CMD_TX_BUFF_GET, reinterpret_cast<const uint8_t*>(req), sizeof *req,
                        reinterpret_cast<uint8_t*>(rsp), sizeof *rsp, &len, nullptr, nullptr,
                        R52_TX_BUFF_TIMEOUT, w);
  if (rc != RLK_OK) return rc;
  // head is the size of the fields before buff.
  const int head = (int)offsetof(R52_tx_buff_get_rsp, buff);
  // len < head is tested first, so rsp->length is read only once the head has arrived. Example:
  // with a head of 8 and a length of 100, len must be exactly 108. A length above
  // R52_TX_CHUNK_SIZE is rejected even when len agrees with it.
  if (len < head || rsp->length > R52_TX_CHUNK_SIZE || head + (int)rsp->length != len)
    return RLK_ERROR_REPLY;
  return RLK_OK;
}

int R52_set_adc_param(int id, uint32_t adc, uint32_t type, int w) {
  // Sent as two 32-bit words, adc first and then type.
  uint32_t p[2] = {adc, type};
  return send(id, R52_CMD_SET_ADC_PARAM, p, sizeof p, w);
}
int R52_get_motion_sensor_data(int id, R52_motion_sensor* d, int w) {
  return get(id, R52_CMD_GET_MOTION_SENSOR_DATA, d, w);
}
int R52_get_usb_gadget_list(int id, R52_usb_gadget_list* l, int w) {
  return get(id, R52_CMD_GET_USB_GADGET_LIST, l, w);
}
int R52_get_wifi_ipv4_list(int id, R52_wifi_ipv4_list* l, int w) {
  return get(id, R52_CMD_GET_WIFI_IPV4_LIST, l, w);
}
int R52_get_wifi_ipv6_list(int id, R52_wifi_ipv6_list* l, int w) {
  return get(id, R52_CMD_GET_WIFI_IPV6_LIST, l, w);
}
int R52_connect_wifi(int id, const R52_wifi_connect* r, int w) {
  return send(id, R52_CMD_CONNECT_WIFI, r, sizeof *r, w);
}
int R52_set_wifi(int id, uint32_t on, int w) { return send_value(id, R52_CMD_SET_WIFI, on, w); }
int R52_set_passphrase(int id, const char* passphrase, int w) {
  char field[255];
  // A passphrase of up to 254 bytes is kept; a longer one is cut at a character boundary, and the
  // field is always 255 bytes.
  R52_put_text(field, sizeof field, passphrase);
  return send(id, R52_CMD_SET_PASSPHRASE, field, sizeof field, w);
}
int R52_set_ipv4(int id, const R52_ipv4_list_entry* e, int w) {
  return send(id, R52_CMD_SET_IPV4, e, sizeof *e, w);
}
int R52_set_ipv6(int id, const R52_ipv6_list_entry* e, int w) {
  return send(id, R52_CMD_SET_IPV6, e, sizeof *e, w);
}
int R52_send_assay_results(int id, int w) { return send(id, R52_CMD_SEND_ASSAY_RESULTS, nullptr, 0, w); }
