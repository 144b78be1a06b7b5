// A spectrum as the screens receive it: channels, times, totals, dose and
// the stabilisation state of the moment it was sent.
#pragma once

#include <QObject>
#include <QVector>
#include <memory>

// Dead time in percent from live and clock time (any unit, the same for both).
float deadTime(unsigned int live_time, unsigned int clock_time);

// A QObject made copyable through its own copy constructor and assignment. Its properties expose
// the channels, the times, and the derived dead time, sum and size to Qt's property system. A copy
// takes every field, and its sum is recomputed only when asked for.
class Spectrum : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVector<int> data READ data WRITE setData)
  Q_PROPERTY(unsigned int live_time READ liveTime WRITE setLiveTime)
  Q_PROPERTY(unsigned int clock_time READ clockTime WRITE setClockTime)
  Q_PROPERTY(unsigned int sequence_num READ sequenceNumber WRITE setSequenceNumber)
  Q_PROPERTY(unsigned int total_count READ totalCount WRITE setTotalCount)
  Q_PROPERTY(float fwhm_cs137 READ fwhmCs137 WRITE setFwhmCs137)
  Q_PROPERTY(float dead_time READ deadTime)
  Q_PROPERTY(int sum READ sum)
  Q_PROPERTY(int size READ size)

public:
  // Type values, as set from the spectrum event.
  enum Kind : unsigned int {
    // This is the type a new spectrum starts with; clear() sets an all-ones type, which is none of
    // these values.
    KIND_NONE = 0,
    KIND_LIVE = 1,
    KIND_ASSAY = 3,
    KIND_CS_STAB = 4,
    KIND_CALIBRATION = 5,
    KIND_BG_CALIBRATION = 6,
  };

  // Makes size zeroed channels, with a known sum of 0.
  explicit Spectrum(unsigned int size = 0);
  // channels() is taken from the data's length; the type and the other totals stay 0.
  Spectrum(const QVector<int>& data, unsigned int live_time, unsigned int clock_time,
           unsigned int total_cnt, unsigned int seq_num, float fwhm_cs137);
  // A copy recomputes its sum when asked.
  Spectrum(const Spectrum& other);
  // Copies every field except the cached sum.
  Spectrum& operator=(const Spectrum& other);

  unsigned int liveTime() const { return m_live_time; }
  void setLiveTime(unsigned int v) { m_live_time = v; }
  unsigned int clockTime() const { return m_clock_time; }
  void setClockTime(unsigned int v) { m_clock_time = v; }
  unsigned int totalCount() const { return m_total_cnt; }
  void setTotalCount(unsigned int v) { m_total_cnt = v; }
  unsigned int sequenceNumber() const { return m_seq_num; }
  void setSequenceNumber(unsigned int v) { m_seq_num = v; }
  float fwhmCs137() const { return m_fwhm_cs137; }
  void setFwhmCs137(float v) { m_fwhm_cs137 = v; }
  unsigned int type() const { return m_type; }
  void setType(unsigned int v) { m_type = v; }
  unsigned int accTotalCnt() const { return m_acc_total_cnt; }
  void setAccTotalCnt(unsigned int v) { m_acc_total_cnt = v; }
  unsigned int neutronsTotal() const { return m_neutron_total; }
  void setNeutronsTotal(unsigned int v) { m_neutron_total = v; }
  unsigned int geigerTotal() const { return m_geiger_total; }
  void setGeigerTotal(unsigned int v) { m_geiger_total = v; }
  float dose() const { return m_dose; }
  void setDose(float v) { m_dose = v; }
  float dr_summ() const { return m_dr_summ; }
  void setDRSum(float v) { m_dr_summ = v; }
  // This is a stored count, separate from size(): setData() does not change it.
  unsigned int channels() const { return m_channels; }
  void setChannels(unsigned int v) { m_channels = v; }
  int csCalibStatus() const { return m_cs_calib_status; }
  void setCsCalibStatus(int v) { m_cs_calib_status = v; }
  int csCalibResult() const { return m_cs_calib_result; }
  void setCsCalibResult(int v) { m_cs_calib_result = v; }
  int actSample() const { return m_act_sample; }
  void setActSample(int v) { m_act_sample = v; }
  int totalSample() const { return m_total_sample; }
  void setTotalSample(int v) { m_total_sample = v; }
  // setData() is the only way to change the channels, which keeps the cached sum correct.
  const QVector<int>& data() const { return m_data; }
  void setData(const QVector<int>& data);

  int size() const { return (int)m_data.size(); }
  // Sum of the channels (32-bit wrap-around), computed once per change.
  int sum() const;
  // Derived from live and clock time on each call, so it follows every setLiveTime and
  // setClockTime.
  float deadTime() const { return ::deadTime(m_live_time, m_clock_time); }
  void clear();
  // Adds another spectrum; channel counts that differ are matched by index
  // ratio.
  virtual Spectrum& operator+=(const Spectrum& other);

private:
  // The largest int marks the sum as not yet computed.
  static constexpr int SUM_NOT_COMPUTED = 0x7FFFFFFF;

  unsigned int m_live_time = 0;
  unsigned int m_clock_time = 0;
  unsigned int m_total_cnt = 0;
  unsigned int m_seq_num = 0;
  float m_fwhm_cs137 = 0;
  // Mutable, so the const sum() can store its result.
  mutable int m_sum = SUM_NOT_COMPUTED;
  QVector<int> m_data;
  unsigned int m_type = 0;
  unsigned int m_acc_total_cnt = 0;
  unsigned int m_neutron_total = 0;
  unsigned int m_geiger_total = 0;
  float m_dose = 0;
  float m_dr_summ = 0;
  unsigned int m_channels = 0;
  int m_cs_calib_status = 0;
  int m_cs_calib_result = 0;
  int m_act_sample = 0;
  int m_total_sample = 0;
};

// Lets a shared_ptr<Spectrum> be held in a QVariant, so a spectrum can be passed around by pointer
// instead of copying its QObject.
Q_DECLARE_METATYPE(std::shared_ptr<Spectrum>)
