// The instrument's own command set: one method per command (true when the
// instrument answered with success), one signal per event, emitted in the
// device's thread.
#pragma once

#include "link/r52_wire.h"
#include "rlk_comm/rlk_comm.h"
#include "rlk_cpp/protocol.h"
#include "rlk_cpp/spectrum.h"

#include <QString>
#include <memory>

// The client's name of the status record.
typedef R52_status_data R52_status;

Q_DECLARE_METATYPE(std::shared_ptr<R52_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_adc_raw_data>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_status>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_connman_data>)
Q_DECLARE_METATYPE(std::shared_ptr<R52_assay_results>)

class R52Protocol : public Protocol {
  Q_OBJECT

public:
  explicit R52Protocol(QObject* parent = nullptr);

  int type() const override { return RLK_DEVICE_R52; }
  // Binds the link and hooks every event of the instrument on it.
  void bind(int conn_id, QThread* thread) override;
  bool receiveData(QVariant& data) override;

  bool emulateKey(int key);
  // bit 1 of leds: the charge LED, bit 0: the alarm LED.
  bool setLeds(int leds);
  // The instrument cannot report its LEDs: false, and nothing is sent.
  bool getLeds();
  bool setParams(R52_params& params);
  bool getParams(R52_params& params);
  bool getStatus(R52_status& status);
  bool powerOff();
  bool restart();
  bool welcome();
  bool storeAssay();
  bool reaquireBg();
  bool setupDisplay(int reinit);
  bool setGpsPower(int on);
  bool recordSurvey(int on);
  bool confirmAlarms(int state);
  bool playAudio(int note_id);
  bool setEventFilter(int filter);
  bool setWifi(int on);
  bool getGpsPower(int& on);
  bool getEventFilter(int& filter);
  bool startRecordAudio(int& file_note_id);
  bool clearAccumulatedSpectrum();
  bool startAccumulatedSpectrum(int meas_time);
  bool stopAccumulatedSpectrum();
  bool startCsStab();
  bool stopCsStab();
  bool startAssay();
  bool stopAssay();
  bool requestAssayResult();
  bool stopRecordAudio();
  bool stopAudio();
  bool setDefaultParams();
  bool loadDefaultParams();
  bool getTime(R52_date_time& time);
  bool setTime(R52_date_time& time);
  bool getDate(R52_date_time& date);
  bool setDate(R52_date_time& date);
  bool getVersions(R52_versions& versions);
  bool getMotionSensorData(R52_motion_sensor& data);
  bool getMemoryUsage(R52_memory_usage& usage);
  bool getCalibrationMethodNames(R52_calibration_method_name& names);
  bool saveCalibMethods(R52_calibration_methods& methods);
  bool getWifiIpv4List(R52_wifi_ipv4_list* list);
  bool getWifiIpv6List(R52_wifi_ipv6_list* list);
  bool getUsbGadgetList(R52_usb_gadget_list* list);
  bool setGuiSerial(QString serial);
  bool setPassphrase(QString passphrase);
  bool connectWifi(QString name, int status);
  bool setIpv4(QString name, QString method, QString address, QString netmask, QString gateway);
  bool setIpv6(QString name, QString method, QString address, QString prefix, QString gateway);
  bool setAdcParameter(int adc, int type);
  bool assignNote(int type, int file_note_id);
  bool setInhibition(int mixer, int alarm);
  bool getInhitibion(int& mixer, int& alarm);
  bool deleteRecord(int database, int id, int delete_tables, int delete_indices);
  bool prepareNoteDB(int note_id, int& file_note_id);
  bool saveCalibLog(int type, QString text);
  bool getCalibMethods(QString method, R52_calibration_methods& methods);
  bool saveCalibSpect(QString method, int rank);
  bool downloadCalibSpect(int method_idx, int rank, R52_calib_spectrum& spectrum);
  // Sends the whole spectrum record (channel count capped at 1024) under
  // the method's name and rank.
  bool uploadCalibSpect(R52_spectrum_data spect, QString method_name, int rank);

  // Bulk download: selects buffer in_arg1, prepares it with type and the
  // arguments, then pulls it chunk by chunk into buffer. out_arg1..3 (where
  // given) receive the prepare reply's first three arguments; length (where
  // given) the bytes received. False when a step fails, or when the data
  // would not fit buffer_size bytes: the download never writes past it.
  bool txBuffDownload(int type, unsigned int in_arg1, int in_arg2, int in_arg3, int in_arg4,
                      int in_arg5, int* out_arg1, int* out_arg2, int* out_arg3, char* buffer,
                      int buffer_size, int* length);

signals:
  void spectrumData(std::shared_ptr<Spectrum> spectrum);
  void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
  void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
  void calibrationSpectrumData(std::shared_ptr<Spectrum> spectrum);
  void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
  void keyboardData(std::shared_ptr<R52_keyboard_data> key);
  void totalData(std::shared_ptr<R52_total_data> total);
  void total20HzData(int total20Hz);
  void adcRawData(std::shared_ptr<R52_adc_raw_data> adcRawData);
  void statusData(std::shared_ptr<R52_status> statusData);
  void connmanData(std::shared_ptr<R52_connman_data> connmanData);
  void lightSensorMonoData(int monochromatic);
  void alarmData(int alarm);
  void progressData(std::shared_ptr<R52_progress_indication> prog);
  void assayResultsData(std::shared_ptr<R52_assay_results> assay);
  void csStabResultsData(int status);
};

// The event handlers hooked by bind (run on the link layer's receiving
// thread with the device as user data): each copies its payload into a new
// record and posts it to the device. A payload shorter than its record is
// dropped.
namespace detail {
int R52SpectrumEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52KeyboardEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52TotalEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52Gamma20HzEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52AdcRawDataEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52StatusEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52LightSensorEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52AlarmEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52ProgressIndicationEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52ConnmanEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52AssayResultsEvent(int id, char* context, RLK_frame* frame, void* user_data);
int R52CsStabResultsEvent(int id, char* context, RLK_frame* frame, void* user_data);

// The spectrum of a spectrum event's payload, or null when the payload is
// shorter than its channels. At most 1024 channels are read; the last one
// is set to 0.
std::shared_ptr<Spectrum> spectrumFromEvent(const uint8_t* payload, int len);
} // namespace detail
