// The instrument's command methods and the dispatch of its events to signals.
#include "rlk_cpp/r52protocol.h"

#include "rlk_comm/r52_client.h"

#include <QStringList>
#include <cstring>

namespace {

// This is an exact type test on the variant with no conversion tried, so a shared_ptr to a
// different record type never matches.
template <typename T> bool is(const QVariant& v) { return v.metaType() == QMetaType::fromType<T>(); }

// UTF-8 text into a wire field: always NUL-terminated.
template <size_t N> void put(char (&field)[N], const QString& text) {
  // N is deduced from the field, so the size passed always matches the array. The UTF-8 temporary
  // lives until the call returns.
  R52_put_text(field, (int)N, text.toUtf8().constData());
}

} // namespace

R52Protocol::R52Protocol(QObject* parent) : Protocol(parent) {
  // Registration lets these shared_ptr types ride inside QVariant and as arguments of signals. The
  // first seven are registered under explicit names, the last two under Qt's default names.
  qRegisterMetaType<std::shared_ptr<R52_spectrum_data>>("shared_ptr<R52_spectrum_data>");
  qRegisterMetaType<std::shared_ptr<R52_keyboard_data>>("shared_ptr<R52_keyboard_data>");
  qRegisterMetaType<std::shared_ptr<R52_adc_raw_data>>("shared_ptr<R52_adc_raw_data>");
  qRegisterMetaType<std::shared_ptr<R52_status>>("shared_ptr<R52_status>");
  qRegisterMetaType<std::shared_ptr<R52_progress_indication>>("shared_ptr<R52_progress_indication>");
  qRegisterMetaType<std::shared_ptr<R52_connman_data>>("shared_ptr<R52_connman_data>");
  qRegisterMetaType<std::shared_ptr<R52_assay_results>>("shared_ptr<R52_assay_results>");
  qRegisterMetaType<std::shared_ptr<R52_total_data>>();
  qRegisterMetaType<std::shared_ptr<Spectrum>>();
}

void R52Protocol::bind(int conn_id, QThread* thread) {
  // The thread is ignored and nullptr is passed to the base instead, so these commands are not
  // handed to the command-queue thread.
  Q_UNUSED(thread);
  Protocol::bind(conn_id, nullptr);
  // This table maps each event code to its handler. Adding an event means a row here, a handler in
  // detail, and a matching branch in receiveData.
  const struct {
    uint16_t code;
    RLK_event handler;
  } hooks[] = {
      {R52_EVT_SPECTRUM, detail::R52SpectrumEvent},
      {R52_EVT_KEYBOARD, detail::R52KeyboardEvent},
      {R52_EVT_TOTAL, detail::R52TotalEvent},
      {R52_EVT_GAMMA_20HZ, detail::R52Gamma20HzEvent},
      {R52_EVT_ADC_RAW_DATA, detail::R52AdcRawDataEvent},
      {R52_EVT_STATUS, detail::R52StatusEvent},
      {R52_EVT_LIGHT_SENSOR, detail::R52LightSensorEvent},
      {R52_EVT_ALARM, detail::R52AlarmEvent},
      {R52_EVT_PROGRESS, detail::R52ProgressIndicationEvent},
      {R52_EVT_CONNMAN, detail::R52ConnmanEvent},
      {R52_EVT_ASSAY_RESULTS, detail::R52AssayResultsEvent},
      {R52_EVT_CS_STAB, detail::R52CsStabResultsEvent},
  };
  // Each row is hooked on the same conn_id, after the base bind.
  for (const auto& h : hooks) RLK_hook_async_event(conn_id, h.code, h.handler);
}

// Runs in the device's thread for each posted event. It returns false only for a variant type it
// does not know, and true otherwise, even when no signal is emitted.
bool R52Protocol::receiveData(QVariant& data) {
  if (is<QStringList>(data)) {
    QStringList l = data.toStringList();
    // A list with fewer than two items is consumed without a signal.
    if (l.size() < 2) return true;
    // toUInt gives 0 for text that is not a number, so a malformed value still arrives at the
    // signal, as 0.
    int value = (int)l[1].toUInt();
    if (l[0] == QLatin1String("alarms"))
      emit alarmData(value);
    else if (l[0] == QLatin1String("gamma_20hz"))
      emit total20HzData(value);
    else if (l[0] == QLatin1String("light_sensor"))
      emit lightSensorMonoData(value);
    else if (l[0] == QLatin1String("cs_stab_results"))
      emit csStabResultsData(value);
    // A string list with any other name is consumed too, without a signal.
    return true;
  }
  if (is<std::shared_ptr<R52_total_data>>(data)) {
    emit totalData(data.value<std::shared_ptr<R52_total_data>>());
    return true;
  }
  if (is<std::shared_ptr<Spectrum>>(data)) {
    auto s = data.value<std::shared_ptr<Spectrum>>();
    // The kind set by spectrumFromEvent picks the signal. KIND_NONE falls through with no signal
    // but still counts as handled.
    switch (s->type()) {
    case Spectrum::KIND_LIVE: emit spectrumData(s); break;
    case Spectrum::KIND_ASSAY: emit assaySpectrumData(s); break;
    case Spectrum::KIND_CS_STAB: emit csStabSpectrumData(s); break;
    case Spectrum::KIND_CALIBRATION: emit calibrationSpectrumData(s); break;
    case Spectrum::KIND_BG_CALIBRATION: emit bgCalibSpectrumData(s); break;
    default: break;
    }
    return true;
  }
  if (is<std::shared_ptr<R52_keyboard_data>>(data)) {
    emit keyboardData(data.value<std::shared_ptr<R52_keyboard_data>>());
  } else if (is<std::shared_ptr<R52_adc_raw_data>>(data)) {
    emit adcRawData(data.value<std::shared_ptr<R52_adc_raw_data>>());
  } else if (is<std::shared_ptr<R52_status>>(data)) {
    emit statusData(data.value<std::shared_ptr<R52_status>>());
  } else if (is<std::shared_ptr<R52_progress_indication>>(data)) {
    emit progressData(data.value<std::shared_ptr<R52_progress_indication>>());
  } else if (is<std::shared_ptr<R52_assay_results>>(data)) {
    emit assayResultsData(data.value<std::shared_ptr<R52_assay_results>>());
  } else if (is<std::shared_ptr<R52_connman_data>>(data)) {
    emit connmanData(data.value<std::shared_ptr<R52_connman_data>>());
  } else {
    // Only this branch leaves a variant unclaimed.
    return false;
  }
  return true;
}

bool R52Protocol::emulateKey(int key) { return R52_emulate_key(m_conn_id, (uint32_t)key, 1) == RLK_OK; }

bool R52Protocol::setLeds(int leds) {
  // Bit 0x01 is always set, bit 1 of leds adds 0x40 and bit 0 adds 0x200. Example: leds 3 gives
  // 0x241, and leds 0 gives 0x01.
  uint32_t mask = 1 + ((leds & 2) ? 0x40 : 0) + ((leds & 1) ? 0x200 : 0);
  return R52_set_leds(m_conn_id, mask, 1) == RLK_OK;
}

bool R52Protocol::getLeds() { return false; }
bool R52Protocol::setParams(R52_params& p) { return R52_set_params(m_conn_id, &p, 1) == RLK_OK; }
// The caller's record is passed by reference straight to the link call, so read it only when the
// result is true.
bool R52Protocol::getParams(R52_params& p) { return R52_get_params(m_conn_id, &p, 1) == RLK_OK; }
bool R52Protocol::getStatus(R52_status& s) { return R52_get_status(m_conn_id, &s, 1) == RLK_OK; }
bool R52Protocol::powerOff() { return R52_power_off(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::restart() { return R52_restart(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::welcome() { return R52_welcome(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::storeAssay() { return R52_store_assay(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::reaquireBg() { return R52_reacquire_background(m_conn_id, 1) == RLK_OK; }
// The integer settings here are cast to uint32_t, so a negative v reaches the device as its
// two's-complement value; for example, -1 becomes 0xFFFFFFFF.
bool R52Protocol::setupDisplay(int v) { return R52_setup_display(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::setGpsPower(int v) { return R52_set_gps_power(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::recordSurvey(int v) { return R52_record_survey(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::confirmAlarms(int v) { return R52_confirm_alarms(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::playAudio(int v) { return R52_play_audio(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::setEventFilter(int v) { return R52_set_event_filter(m_conn_id, (uint32_t)v, 1) == RLK_OK; }
bool R52Protocol::setWifi(int v) { return R52_set_wifi(m_conn_id, (uint32_t)v, 1) == RLK_OK; }

// on is written only after a successful reply, so a failed call leaves the caller's value
// untouched.
bool R52Protocol::getGpsPower(int& on) {
  uint32_t v;
  if (R52_get_gps_power(m_conn_id, &v, 1) != RLK_OK) return false;
  on = (int)v;
  return true;
}

bool R52Protocol::getEventFilter(int& filter) {
  R52_event_filter f;
  if (R52_get_event_filter(m_conn_id, &f, 1) != RLK_OK) return false;
  // Only the filter field of the reply is handed back.
  filter = (int)f.filter;
  return true;
}

bool R52Protocol::startRecordAudio(int& file_note_id) {
  uint32_t v;
  if (R52_start_record_audio(m_conn_id, &v, 1) != RLK_OK) return false;
  // file_note_id is set only when the command succeeded.
  file_note_id = (int)v;
  return true;
}

bool R52Protocol::clearAccumulatedSpectrum() { return R52_clear_accumulated_spectrum(m_conn_id, 1) == RLK_OK; }
// meas_time is forwarded unchanged, apart from the cast to uint32_t.
bool R52Protocol::startAccumulatedSpectrum(int t) {
  return R52_start_accumulated_spectrum(m_conn_id, (uint32_t)t, 1) == RLK_OK;
}
bool R52Protocol::stopAccumulatedSpectrum() { return R52_stop_accumulated_spectrum(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::startCsStab() { return R52_start_cs_stab_acc_spectrum(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::stopCsStab() { return R52_stop_cs_stab_acc_spectrum(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::startAssay() { return R52_start_assay_acc_spectrum(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::stopAssay() { return R52_stop_assay_acc_spectrum(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::requestAssayResult() { return R52_send_assay_results(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::stopRecordAudio() { return R52_stop_record_audio(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::stopAudio() { return R52_stop_audio(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::setDefaultParams() { return R52_set_default_params(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::loadDefaultParams() { return R52_load_default_params(m_conn_id, 1) == RLK_OK; }
bool R52Protocol::getTime(R52_date_time& t) { return R52_get_time(m_conn_id, &t, 1) == RLK_OK; }
bool R52Protocol::setTime(R52_date_time& t) { return R52_set_time(m_conn_id, &t, 1) == RLK_OK; }
bool R52Protocol::getDate(R52_date_time& d) { return R52_get_date(m_conn_id, &d, 1) == RLK_OK; }
bool R52Protocol::setDate(R52_date_time& d) { return R52_set_date(m_conn_id, &d, 1) == RLK_OK; }
bool R52Protocol::getVersions(R52_versions& v) { return R52_get_versions(m_conn_id, &v, 1) == RLK_OK; }
bool R52Protocol::getMotionSensorData(R52_motion_sensor& d) {
  return R52_get_motion_sensor_data(m_conn_id, &d, 1) == RLK_OK;
}
bool R52Protocol::getMemoryUsage(R52_memory_usage& u) { return R52_get_memory_usage(m_conn_id, &u, 1) == RLK_OK; }
bool R52Protocol::getCalibrationMethodNames(R52_calibration_method_name& n) {
  return R52_get_calibration_method_names(m_conn_id, &n, 1) == RLK_OK;
}
bool R52Protocol::saveCalibMethods(R52_calibration_methods& m) {
  return R52_save_calibration_methods(m_conn_id, &m, 1) == RLK_OK;
}
bool R52Protocol::getWifiIpv4List(R52_wifi_ipv4_list* l) { return R52_get_wifi_ipv4_list(m_conn_id, l, 1) == RLK_OK; }
bool R52Protocol::getWifiIpv6List(R52_wifi_ipv6_list* l) { return R52_get_wifi_ipv6_list(m_conn_id, l, 1) == RLK_OK; }
bool R52Protocol::getUsbGadgetList(R52_usb_gadget_list* l) {
  return R52_get_usb_gadget_list(m_conn_id, l, 1) == RLK_OK;
}

bool R52Protocol::setGuiSerial(QString serial) {
  // The text is sent as a NUL-terminated UTF-8 string whose temporary buffer lives until the call
  // returns.
  return R52_set_gui_serial(m_conn_id, serial.toUtf8().constData(), 1) == RLK_OK;
}

bool R52Protocol::setPassphrase(QString passphrase) {
  return R52_set_passphrase(m_conn_id, passphrase.toUtf8().constData(), 1) == RLK_OK;
}

bool R52Protocol::connectWifi(QString name, int status) {
  // The record is zero-initialised, so any field not set here goes out as zeros.
  R52_wifi_connect r{};
  // status is narrowed to 16 bits, so 65537 becomes 1.
  r.status = (uint16_t)status;
  put(r.name, name);
  return R52_connect_wifi(m_conn_id, &r, 1) == RLK_OK;
}

bool R52Protocol::setIpv4(QString name, QString method, QString address, QString netmask, QString gateway) {
  R52_ipv4_list_entry e{};
  // An empty argument leaves its field zeroed, thanks to the value-initialised entry.
  if (!name.isEmpty()) put(e.name, name);
  if (!method.isEmpty()) put(e.method, method);
  if (!address.isEmpty()) put(e.address, address);
  if (!netmask.isEmpty()) put(e.netmask, netmask);
  if (!gateway.isEmpty()) put(e.gateway, gateway);
  return R52_set_ipv4(m_conn_id, &e, 1) == RLK_OK;
}

bool R52Protocol::setIpv6(QString name, QString method, QString address, QString prefix, QString gateway) {
  // Each text fills its whole field: an IPv6 address of 39 characters fits.
  R52_ipv6_list_entry e{};
  // Same rule as setIpv4: empty arguments leave their fields zeroed.
  if (!name.isEmpty()) put(e.name, name);
  if (!method.isEmpty()) put(e.method, method);
  if (!address.isEmpty()) put(e.address, address);
  if (!prefix.isEmpty()) put(e.prefix, prefix);
  if (!gateway.isEmpty()) put(e.gateway, gateway);
  return R52_set_ipv6(m_conn_id, &e, 1) == RLK_OK;
}

bool R52Protocol::setAdcParameter(int adc, int type) {
  return R52_set_adc_param(m_conn_id, (uint32_t)adc, (uint32_t)type, 1) == RLK_OK;
}

bool R52Protocol::assignNote(int type, int file_note_id) {
  // Aggregate initialisation follows the record's field order: type first, then file_note_id.
  R52_note_info n = {(uint32_t)type, (uint32_t)file_note_id};
  return R52_assign_note(m_conn_id, &n, 1) == RLK_OK;
}

bool R52Protocol::setInhibition(int mixer, int alarm) {
  // Both values are narrowed to 16 bits, in the order mixer, then alarm.
  R52_inhibition i = {(uint16_t)mixer, (uint16_t)alarm};
  return R52_set_inhibition(m_conn_id, &i, 1) == RLK_OK;
}

bool R52Protocol::getInhitibion(int& mixer, int& alarm) {
  R52_inhibition i;
  if (R52_get_inhibition(m_conn_id, &i, 1) != RLK_OK) return false;
  // The outputs are written only after a successful reply.
  mixer = i.mixer;
  alarm = i.alarm;
  return true;
}

bool R52Protocol::deleteRecord(int database, int id, int delete_tables, int delete_indices) {
  // database and id go out as 32-bit fields, and the two delete flags as 16-bit ones, in that
  // order.
  R52_delete_record r = {(uint32_t)database, (uint32_t)id, (uint16_t)delete_tables, (uint16_t)delete_indices};
  return R52_delete_record_id(m_conn_id, &r, 1) == RLK_OK;
}

bool R52Protocol::prepareNoteDB(int note_id, int& file_note_id) {
  uint32_t v;
  if (R52_prepare_note_db(m_conn_id, (uint32_t)note_id, &v, 1) != RLK_OK) return false;
  // file_note_id is assigned only when the command succeeded.
  file_note_id = (int)v;
  return true;
}

bool R52Protocol::saveCalibLog(int type, QString text) {
  R52_log_entry e{};
  // The timestamp is set to all ones rather than to a time taken on this side.
  e.timestamp = 0xFFFFFFFFu;
  e.type = (uint32_t)type;
  put(e.text, text);
  return R52_save_calib_log(m_conn_id, &e, 1) == RLK_OK;
}

bool R52Protocol::getCalibMethods(QString method, R52_calibration_methods& methods) {
  // method is passed as UTF-8 text, and methods is filled from the reply.
  return R52_get_calibration_methods(m_conn_id, method.toUtf8().constData(), &methods, 1) == RLK_OK;
}

bool R52Protocol::saveCalibSpect(QString method, int rank) {
  R52_calib_spect_info i{};
  i.rank = (uint16_t)rank;
  // Only rank and the method name are set; meas_method stays 0.
  put(i.method, method);
  return R52_save_calibration_spect(m_conn_id, &i, 1) == RLK_OK;
}

bool R52Protocol::downloadCalibSpect(int method_idx, int rank, R52_calib_spectrum& spectrum) {
  R52_calib_spect_info i{};
  i.rank = (uint16_t)rank;
  // Here the method is chosen by index, and the name field stays zeroed, which is the reverse of
  // saveCalibSpect.
  i.meas_method = (uint16_t)method_idx;
  return R52_download_calibration_spectrum(m_conn_id, &i, &spectrum, 1) == RLK_OK;
}

bool R52Protocol::uploadCalibSpect(R52_spectrum_data spect, QString method_name, int rank) {
  R52_calib_spectrum s{};
  s.rank = (uint16_t)rank;
  put(s.method, method_name);
  // spect is a by-value copy, so capping nch below changes only what is sent, not the caller's
  // record.
  s.spect = spect;
  // Example: an nch of 4096 goes out as R52_SPECTRUM_CHANNELS, while smaller counts pass
  // unchanged.
  if (s.spect.nch > R52_SPECTRUM_CHANNELS) s.spect.nch = R52_SPECTRUM_CHANNELS;
  return R52_upload_calibration_spectrum(m_conn_id, &s, 1) == RLK_OK;
}
