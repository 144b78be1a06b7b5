// The instrument's events on their way to the GUI thread: each handler runs
// on the link layer's receiving thread, copies the payload once into a new
// record and posts it to the device. Nothing shared is touched here.
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/rlkdevice.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstring>

namespace {

// A null device is ignored. Otherwise the new event is handed to postFromLink, and Qt's event
// queue takes ownership of it.
void post(void* device, const QVariant& v) {
  if (device) static_cast<RLKDevice*>(device)->postFromLink(new RLKDeviceEvent(RLK_DEVICE_R52, v));
}

template <typename T> int record_event(RLK_frame* f, void* device) {
  // A payload shorter than T is dropped without a post, and a longer one is cut to sizeof(T).
  // Every path returns 0.
  if (!device || RLK_payload_len(f) < (int)sizeof(T)) return 0;
  auto rec = std::make_shared<T>();
  // Each event gets its own freshly allocated record, so receivers share the copy and not the
  // frame.
  memcpy(static_cast<void*>(rec.get()), f->data, sizeof(T));
  post(device, QVariant::fromValue(rec));
  return 0;
}

int value_event(RLK_frame* f, void* device, const char* name) {
  uint32_t v;
  if (!device || RLK_payload_len(f) < (int)sizeof v) return 0;
  memcpy(&v, f->data, sizeof v);
  // The number travels as a two-item list, name first and then decimal text, which receiveData
  // matches by name and parses back. Example: an alarm value 5 becomes {"alarms", "5"}.
  post(device, QVariant(QStringList{QString::fromLatin1(name), QString::number(v)}));
  return 0;
}

// Wire kinds that are not listed map to KIND_NONE, which receiveData handles without emitting any
// signal.
unsigned int spectrum_type(uint16_t kind) {
  switch (kind) {
  case R52_SPECT_LIVE: return Spectrum::KIND_LIVE;
  case R52_SPECT_ASSAY: return Spectrum::KIND_ASSAY;
  case R52_SPECT_CS_STAB: return Spectrum::KIND_CS_STAB;
  case R52_SPECT_ACCUMULATED: return Spectrum::KIND_CALIBRATION;
  case R52_SPECT_BG_STAB: return Spectrum::KIND_BG_CALIBRATION;
  default: return Spectrum::KIND_NONE;
  }
}

} // namespace

std::shared_ptr<Spectrum> detail::spectrumFromEvent(const uint8_t* payload, int len) {
  // head is the byte count before the first channel: the event's fields up to its embedded record,
  // plus that record's fields up to its channel array.
  const int head = (int)(offsetof(R52_spectrum_event, spectrum) + offsetof(R52_spectrum_data, spectrum));
  if (!payload || len < head) return nullptr;
  R52_spectrum_event e;
  // Only the header bytes are copied into e. Its channel array is left unread, because the
  // channels are copied straight from the payload below.
  memcpy(&e, payload, (size_t)head);
  // Example: an nch of 4096 on the wire is capped at R52_SPECTRUM_CHANNELS, so the payload only
  // has to carry that many channels.
  uint32_t nch = e.spectrum.nch < R52_SPECTRUM_CHANNELS ? e.spectrum.nch : R52_SPECTRUM_CHANNELS;
  // Channels are 32 bits each on the wire. This check ensures all nch of them lie inside the
  // payload before anything is copied.
  if (len < head + (int)(nch * sizeof(uint32_t))) return nullptr;
  QVector<int> channels((int)nch);
  if (nch > 0) {
    memcpy(channels.data(), payload + head, nch * sizeof(uint32_t));
    // The last channel holds what lies above the range: not part of the spectrum.
    channels[(int)nch - 1] = 0;
  }
  const R52_spectrum_data& d = e.spectrum;
  auto s = std::make_shared<Spectrum>(channels, d.live_time, d.clock_time, d.total_cnt, d.seq_number,
                                      d.fwhm_cs137 / 100.0f);
  s->setType(spectrum_type(e.type));
  s->setDose(d.dose_rate);
  s->setNeutronsTotal(d.neutron_total);
  s->setGeigerTotal(d.geiger_total);
  s->setDRSum(d.dr_summ);
  s->setCsCalibStatus((int)d.cs_calib_status);
  s->setCsCalibResult((int)d.cs_calib_result);
  s->setActSample((int)d.act_sample);
  s->setTotalSample((int)d.total_sample);
  return s;
}

namespace detail {

int R52SpectrumEvent(int, char*, RLK_frame* f, void* device) {
  // Nothing is parsed when no device was given.
  if (!device) return 0;
  // A payload too short for its header or channels yields null and is dropped without a post.
  if (auto s = spectrumFromEvent(f->data, RLK_payload_len(f))) post(device, QVariant::fromValue(s));
  return 0;
}

// The record handlers rely entirely on record_event's size check and copy.
int R52KeyboardEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_keyboard_data>(f, d); }
int R52TotalEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_total_data>(f, d); }
int R52AdcRawDataEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_adc_raw_data>(f, d); }
int R52StatusEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_status>(f, d); }
int R52ProgressIndicationEvent(int, char*, RLK_frame* f, void* d) {
  return record_event<R52_progress_indication>(f, d);
}
int R52ConnmanEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_connman_data>(f, d); }
int R52AssayResultsEvent(int, char*, RLK_frame* f, void* d) { return record_event<R52_assay_results>(f, d); }
// Each value handler tags its number with the exact name that receiveData compares against, so the
// two must be kept the same.
int R52Gamma20HzEvent(int, char*, RLK_frame* f, void* d) { return value_event(f, d, "gamma_20hz"); }
int R52LightSensorEvent(int, char*, RLK_frame* f, void* d) { return value_event(f, d, "light_sensor"); }
int R52AlarmEvent(int, char*, RLK_frame* f, void* d) { return value_event(f, d, "alarms"); }
int R52CsStabResultsEvent(int, char*, RLK_frame* f, void* d) { return value_event(f, d, "cs_stab_results"); }

} // namespace detail
