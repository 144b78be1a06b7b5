// The seed table of the link fuzz targets (see link_corpus.h).
//
// A seed's payload is the request record of its command at its wire size,
// zero except for the fields that pick a handler's working path (a valid
// date, a bulk buffer that exists, a record kind that is not "erase all"),
// so each seed reaches its handler and the fuzzer mutates from there.
#include "link_corpus.h"

#include "link/r52_wire.h"
#include "etc/params.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

std::vector<uint8_t> bytes(const void* p, size_t n) {
  // Copies n raw bytes starting at p.
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Copies the whole object representation, padding included. That is why the records are built with
// zero, which memsets padding too and keeps every seed file the same from run to run.
template <typename T> std::vector<uint8_t> rec(const T& v) { return bytes(&v, sizeof v); }

template <typename T> T zero() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

std::vector<uint8_t> none() { return {}; }
std::vector<uint8_t> u32(uint32_t v) { return rec(v); }

// A text field of n bytes holding text.
std::vector<uint8_t> text(const char* s, size_t n) {
  // A zero-filled n-byte field. strnlen caps the copy, so text of n or more characters fills the
  // field with no NUL; "C1234567" in 8 bytes is one such case.
  std::vector<uint8_t> out(n, 0);
  memcpy(out.data(), s, strnlen(s, n));
  return out;
}

std::vector<uint8_t> date_time() {
  // A valid date and time, so set_time and set_date reach their working path.
  R52_date_time t = {2024, 6, 1, 12, 30, 0};
  return rec(t);
}

// A firmware chunk: its u16 address, then data.
std::vector<uint8_t> flash_chunk() {
  // Address bytes 0 and 1 stay 0. Data bytes are their own index, 2 to 33.
  std::vector<uint8_t> out(2 + 32, 0);
  for (size_t i = 2; i < out.size(); ++i) out[i] = (uint8_t)i;
  return out;
}

std::vector<uint8_t> flash_check() {
  uint32_t v[2] = {1, 0};
  return bytes(v, sizeof v);
}

// The parameters as a client reads them from a new instrument.
std::vector<uint8_t> params_record() {
  // params_init runs on every call, so each call yields the same wire record. params_to_wire is
  // the conversion the instrument code uses.
  static params_t p;
  params_init(&p);
  auto w = zero<R52_params>();
  params_to_wire(&p.public_, &w);
  return rec(w);
}

std::vector<uint8_t> delete_record() {
  auto w = zero<R52_delete_record>();
  w.database = 3; // one log record; kind 0 with delete_tables erases everything
  w.id = 1;
  return rec(w);
}

std::vector<uint8_t> note_info() {
  R52_note_info w = {1, 1};
  return rec(w);
}

std::vector<uint8_t> log_entry() {
  auto w = zero<R52_log_entry>();
  w.type = 1;
  snprintf(w.text, sizeof w.text, "Calibration checked.");
  return rec(w);
}

std::vector<uint8_t> calibration_methods() {
  // Only method slot 0 is filled, enabled and valid; every other slot stays zero.
  auto w = zero<R52_calibration_methods>();
  snprintf(w.update_method, sizeof w.update_method, "KUTh");
  snprintf(w.method[0].method_name, sizeof w.method[0].method_name, "KUTh");
  snprintf(w.method[0].component, sizeof w.method[0].component, "K");
  snprintf(w.method[0].unit, sizeof w.method[0].unit, "%%");
  w.method[0].enabled = 1;
  w.method[0].valid = 1;
  return rec(w);
}

std::vector<uint8_t> calib_spect_info() {
  auto w = zero<R52_calib_spect_info>();
  snprintf(w.method, sizeof w.method, "KUTh");
  return rec(w);
}

std::vector<uint8_t> calib_spectrum() {
  auto w = zero<R52_calib_spectrum>();
  snprintf(w.method, sizeof w.method, "KUTh");
  // 1024 channels, so the uploaded spectrum has a channel count its handler accepts.
  w.spect.nch = 1024;
  return rec(w);
}

std::vector<uint8_t> tx_prepare() {
  auto w = zero<R52_tx_buff_prepare_req>();
  // Prepares a test-pattern buffer, so the following buffer requests have data to read.
  w.type = R52_TXB_TEST_PATTERN;
  return rec(w);
}

std::vector<uint8_t> tx_get() {
  R52_tx_buff_get_req w = {0, R52_TX_CHUNK_SIZE, 0};
  return rec(w);
}

std::vector<uint8_t> wifi_connect() {
  auto w = zero<R52_wifi_connect>();
  snprintf(w.name, sizeof w.name, "field-net");
  return rec(w);
}

std::vector<uint8_t> ipv4_entry() {
  auto w = zero<R52_ipv4_list_entry>();
  snprintf(w.name, sizeof w.name, "field-net");
  snprintf(w.method, sizeof w.method, "manual");
  snprintf(w.address, sizeof w.address, "192.168.7.2");
  snprintf(w.netmask, sizeof w.netmask, "255.255.255.0");
  snprintf(w.gateway, sizeof w.gateway, "192.168.7.1");
  return rec(w);
}

std::vector<uint8_t> ipv6_entry() {
  auto w = zero<R52_ipv6_list_entry>();
  snprintf(w.name, sizeof w.name, "field-net");
  snprintf(w.method, sizeof w.method, "manual");
  snprintf(w.address, sizeof w.address, "fd00::2");
  snprintf(w.prefix, sizeof w.prefix, "64");
  snprintf(w.gateway, sizeof w.gateway, "fd00::1");
  return rec(w);
}

// One table row: the request code, the name used in the seed's file name, and a function that
// builds the payload. The table's capture-free lambdas convert to that function pointer.
struct entry_t {
  uint16_t code;
  const char* name;
  std::vector<uint8_t> (*payload)();
};

// Every request code of the link, with the record its request carries.
const entry_t table[] = {
    {R52_CMD_GET_VERSIONS, "get_versions", none},
    {R52_CMD_GET_TIME, "get_time", none},
    {R52_CMD_SET_TIME, "set_time", date_time},
    {R52_CMD_GET_SERIAL, "get_serial", none},
    {R52_CMD_GET_MODEL_REV, "get_model_rev", none},
    {R52_CMD_SET_GUI_SERIAL, "set_gui_serial", [] { return text("PC-GUI", 8); }},
    {R52_CMD_GET_DATE, "get_date", none},
    {R52_CMD_SET_DATE, "set_date", date_time},
    {R52_CMD_GET_EVENT_FILTER, "get_event_filter", none},
    {R52_CMD_SET_EVENT_FILTER, "set_event_filter", [] { return u32(1); }},
    {R52_CMD_GET_INHIBITION, "get_inhibition", none},
    {R52_CMD_SET_INHIBITION, "set_inhibition", [] { return rec(R52_inhibition{1, 0}); }},
    {R52_CMD_RESTART, "restart", none},
    {R52_CMD_SETUP_DISPLAY, "setup_display", [] { return u32(1); }},
    {R52_CMD_EMULATE_KEY, "emulate_key", [] { return u32(1); }},
    {R52_CMD_ERASE_EXT_FLASH, "erase_ext_flash", none},
    {R52_CMD_READ_EXT_FLASH, "read_ext_flash", [] { return u32(0); }},
    {R52_CMD_WRITE_EXT_FLASH, "write_ext_flash", flash_chunk},
    {R52_CMD_FLASH_FW, "flash_fw", flash_check},
    {R52_CMD_SET_SERIAL, "set_serial", [] { return text("C1234567", 8); }},
    {R52_CMD_SET_MODEL_REV, "set_model_rev", [] { return u32(1); }},
    {R52_CMD_GET_PARAMS, "get_params", none},
    {R52_CMD_SET_PARAMS, "set_params", params_record},
    {R52_CMD_GET_STATUS, "get_status", none},
    {R52_CMD_GET_GPS_POWER, "get_gps_power", none},
    {R52_CMD_SET_GPS_POWER, "set_gps_power", [] { return u32(1); }},
    {R52_CMD_SET_STATUS, "set_status", [] { return rec(zero<R52_status_data>()); }},
    {R52_CMD_REACQUIRE_BACKGROUND, "reacquire_background", none},
    {R52_CMD_CONFIRM_ALARMS, "confirm_alarms", [] { return u32(1); }},
    {R52_CMD_SET_DEFAULT_PARAMS, "set_default_params", none},
    {R52_CMD_LOAD_DEFAULT_PARAMS, "load_default_params", none},
    {R52_CMD_SET_LEDS, "set_leds", [] { return u32(0x0201); }},
    {R52_CMD_GET_LEDS, "get_leds", none},
    {R52_CMD_START_CS_STAB_ACC_SPECTRUM, "start_cs_stab_acc_spectrum", none},
    {R52_CMD_STOP_CS_STAB_ACC_SPECTRUM, "stop_cs_stab_acc_spectrum", none},
    {R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, "clear_accumulated_spectrum", none},
    {R52_CMD_START_ACCUMULATED_SPECTRUM, "start_accumulated_spectrum", [] { return u32(60); }},
    {R52_CMD_STOP_ACCUMULATED_SPECTRUM, "stop_accumulated_spectrum", none},
    {R52_CMD_START_ASSAY_ACC_SPECTRUM, "start_assay_acc_spectrum", none},
    {R52_CMD_STOP_ASSAY_ACC_SPECTRUM, "stop_assay_acc_spectrum", none},
    {R52_CMD_RECORD_SURVEY, "record_survey", [] { return u32(1); }},
    {R52_CMD_DELETE_RECORD_ID, "delete_record_id", delete_record},
    {R52_CMD_STORE_ASSAY, "store_assay", none},
    {R52_CMD_ASSIGN_NOTE, "assign_note", note_info},
    {R52_CMD_GET_MEMORY_USAGE, "get_memory_usage", none},
    {R52_CMD_SAVE_CALIB_LOG, "save_calib_log", log_entry},
    {R52_CMD_CHECK_CALIB_DATE, "check_calib_date", [] { return u32(0); }},
    {R52_CMD_START_RECORD_AUDIO, "start_record_audio", none},
    {R52_CMD_STOP_RECORD_AUDIO, "stop_record_audio", none},
    {R52_CMD_PLAY_AUDIO, "play_audio", [] { return u32(1); }},
    {R52_CMD_STOP_AUDIO, "stop_audio", none},
    {R52_CMD_PREPARE_NOTE_DB, "prepare_note_db", [] { return u32(1); }},
    {R52_CMD_GET_CALIBRATION_METHOD_NAMES, "get_calibration_method_names", none},
    {R52_CMD_GET_CALIBRATION_METHODS, "get_calibration_methods", [] { return text("KUTh", 16); }},
    {R52_CMD_SAVE_CALIBRATION_METHODS, "save_calibration_methods", calibration_methods},
    {R52_CMD_SAVE_CALIBRATION_SPECT, "save_calibration_spect", calib_spect_info},
    {R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, "upload_calibration_spectrum", calib_spectrum},
    {R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM, "download_calibration_spectrum", calib_spect_info},
    {R52_CMD_POWER_OFF, "power_off", none},
    {R52_CMD_WELCOME, "welcome", none},
    {R52_CMD_TX_BUFF_INFO, "tx_buff_info", [] { return u32(0); }},
    {R52_CMD_TX_BUFF_PREPARE, "tx_buff_prepare", tx_prepare},
    {R52_CMD_TX_BUFF_GET, "tx_buff_get", tx_get},
    {R52_CMD_SET_ADC_PARAM, "set_adc_param", [] { return std::vector<uint8_t>(8, 0); }},
    {R52_CMD_GET_MOTION_SENSOR_DATA, "get_motion_sensor_data", none},
    {R52_CMD_GET_USB_GADGET_LIST, "get_usb_gadget_list", none},
    {R52_CMD_GET_WIFI_IPV4_LIST, "get_wifi_ipv4_list", none},
    {R52_CMD_GET_WIFI_IPV6_LIST, "get_wifi_ipv6_list", none},
    {R52_CMD_CONNECT_WIFI, "connect_wifi", wifi_connect},
    {R52_CMD_SET_WIFI, "set_wifi", [] { return u32(1); }},
    {R52_CMD_SET_PASSPHRASE, "set_passphrase", [] { return text("correct horse", 255); }},
    {R52_CMD_SET_IPV4, "set_ipv4", ipv4_entry},
    {R52_CMD_SET_IPV6, "set_ipv6", ipv6_entry},
    {R52_CMD_SEND_ASSAY_RESULTS, "send_assay_results", none},
    {R52_CMD_SIMULATE_ALARM, "simulate_alarm", [] { return u32(1); }},
};

bool write_file(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  // Truncates any existing file. The result is false if the file could not be opened or written.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
  return (bool)f;
}

bool write_dir(const std::filesystem::path& dir, std::vector<uint8_t> (*form)(const link_seed_t&)) {
  std::error_code ec;
  // Removes the directory first so no seeds from an earlier table stay behind. Because it was just
  // removed, create_directories returning false means the directory could not be made.
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directories(dir, ec)) return false;
  for (const link_seed_t& s : link_seeds())
    if (!write_file(dir / s.name, form(s))) return false;
  return true;
}

} // namespace

std::vector<link_seed_t> link_seeds() {
  std::vector<link_seed_t> out;
  // Builds fresh seeds on every call and runs each payload function. File names are the decimal
  // code, '_', then the name.
  for (const entry_t& e : table) out.push_back({e.code, std::to_string(e.code) + "_" + e.name, e.payload()});
  return out;
}

std::vector<uint8_t> link_seed_frame(const link_seed_t& s) {
  // Room for the payload, the header and one more byte. If RLK_frame_build returns a negative
  // count, the frame becomes empty.
  std::vector<uint8_t> f(s.payload.size() + RLK_HEADER_SIZE + 1);
  int n = RLK_frame_build(f.data(), s.code, s.payload.data(), (uint16_t)s.payload.size(), 0, 0);
  f.resize(n < 0 ? 0 : (size_t)n);
  return f;
}

std::vector<uint8_t> link_seed_struct(const link_seed_t& s) {
  // The code in bytes 0 and 1, low byte first. Bytes 2 and 3, the status word, stay 0; the payload
  // follows.
  std::vector<uint8_t> out(4 + s.payload.size(), 0);
  out[0] = (uint8_t)(s.code & 0xFF);
  out[1] = (uint8_t)(s.code >> 8);
  if (!s.payload.empty()) memcpy(out.data() + 4, s.payload.data(), s.payload.size());
  return out;
}

int link_corpus_write(const std::string& root) {
  std::filesystem::path r(root);
  // The raw frames go in one subdirectory and the structured seeds in the other. && skips the
  // second if the first fails; the result is 0 or -1.
  return write_dir(r / LINK_CORPUS_RAW, link_seed_frame) && write_dir(r / LINK_CORPUS_STRUCT, link_seed_struct)
             ? 0
             : -1;
}
