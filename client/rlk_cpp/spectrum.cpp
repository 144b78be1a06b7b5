// The spectrum value object.
#include "rlk_cpp/spectrum.h"

#include <algorithm>

// Example: live 900 and clock 1000 give (1 − 0.9) × 100 = 10 %. The clock is kept above zero so a
// zero clock time never divides by zero; live 0 with clock 0 gives 100 %.
float deadTime(unsigned int live_time, unsigned int clock_time) {
  float clock = std::max((float)clock_time, 1.1920929e-7f);
  return (1.0f - (float)live_time / clock) * 100.0f;
}

// Every channel starts at zero, so the sum is known to be 0 without a scan.
Spectrum::Spectrum(unsigned int size) : m_data((int)size, 0), m_channels(1024) { m_sum = 0; }

Spectrum::Spectrum(const QVector<int>& data, unsigned int live_time, unsigned int clock_time,
                   unsigned int total_cnt, unsigned int seq_num, float fwhm_cs137)
    : m_live_time(live_time), m_clock_time(clock_time), m_total_cnt(total_cnt), m_seq_num(seq_num),
      m_fwhm_cs137(fwhm_cs137), m_data(data), m_channels((unsigned int)data.size()) {}

// QObject cannot be copied, so the base is built fresh with no parent, and every field comes from
// operator=.
Spectrum::Spectrum(const Spectrum& o) : QObject() { *this = o; }

Spectrum& Spectrum::operator=(const Spectrum& o) {
  if (this == &o) return *this;
  m_live_time = o.m_live_time;
  m_clock_time = o.m_clock_time;
  m_total_cnt = o.m_total_cnt;
  m_seq_num = o.m_seq_num;
  m_fwhm_cs137 = o.m_fwhm_cs137;
  // The cached sum is not copied; the next sum() rescans the channels.
  m_sum = SUM_NOT_COMPUTED;
  m_data = o.m_data;
  m_type = o.m_type;
  m_acc_total_cnt = o.m_acc_total_cnt;
  m_neutron_total = o.m_neutron_total;
  m_geiger_total = o.m_geiger_total;
  m_dose = o.m_dose;
  m_dr_summ = o.m_dr_summ;
  m_channels = o.m_channels;
  m_cs_calib_status = o.m_cs_calib_status;
  m_cs_calib_result = o.m_cs_calib_result;
  m_act_sample = o.m_act_sample;
  m_total_sample = o.m_total_sample;
  return *this;
}

void Spectrum::setData(const QVector<int>& data) {
  m_data = data;
  m_sum = SUM_NOT_COMPUTED;
}

int Spectrum::sum() const {
  // A true sum that equals the marker value is rescanned on every call.
  if (m_sum == SUM_NOT_COMPUTED) {
    uint32_t s = 0; // wraps like the instrument's 32-bit counters
    for (int v : m_data) s += (uint32_t)v;
    m_sum = (int)s;
  }
  return m_sum;
}

void Spectrum::clear() {
  m_live_time = m_clock_time = m_total_cnt = 0;
  // All-ones sequence and type mark a cleared spectrum. The channel count is kept and each channel
  // is zeroed, so the sum is 0.
  m_seq_num = 0xFFFFFFFFu;
  m_fwhm_cs137 = 0;
  m_sum = 0;
  m_data.fill(0);
  m_type = 0xFFFFFFFFu;
  m_neutron_total = m_geiger_total = 0;
  m_dose = m_dr_summ = 0;
  m_cs_calib_status = m_cs_calib_result = 0;
}

Spectrum& Spectrum::operator+=(const Spectrum& o) {
  m_live_time += o.m_live_time;
  m_clock_time += o.m_clock_time;
  m_total_cnt += o.m_total_cnt;
  // A sum of spectra has no single sequence number.
  m_seq_num = 0xFFFFFFFFu;
  m_sum = SUM_NOT_COMPUTED;
  int n = (int)m_data.size(), on = (int)o.m_data.size();
  // If either side is empty, only the times and totals are added.
  if (n == 0 || on == 0) return *this;
  if (n == on) {
    for (int i = 0; i < n; ++i) m_data[i] += o.m_data[i];
    return *this;
  }
  // Each own channel i takes the other's channel i × ratio, clamped to the last one. Example: 1024
  // own and 256 other channels give ratio 0.25, so own channels 4 to 7 all add the other's channel
  // 1. With 256 own and 1024 other the ratio is 4, so channel 1 adds channel 4 and three of every
  // four other channels are left out.
  float ratio = (float)on / (float)n;
  for (int i = 0; i < n; ++i) m_data[i] += o.m_data[std::min((int)((float)i * ratio), on - 1)];
  return *this;
}
