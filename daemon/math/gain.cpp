// Gain control. The photomultiplier gain follows hv^hv_exp, so a gain
// factor G is reached by multiplying the voltage by G^(1/hv_exp); the
// digital gain is reset to 1.0 whenever the voltage takes over.
#include "math/gain.h"

#include "log/log.h"
#include "peaks/peak_search.h"
#include "math/stab.h"

#include <cmath>

namespace {

#define GAIN_MAX_PEAKS 25
const float kDefA3[3] = {0.0f, 3.0f, 0.0f}; // nominal: 3 keV per channel, no offset
const float kDefaultFwhm = 8.0f;
// The smallest peak area that find_cesium accepts for the Cs-137 line.
const int kCsMinArea = 1000;

} // namespace

int gain_control_exec(gain_params_t* params, int type, const int* spectrum,
                      int nom_num_channels, int max_num_channels, float* selected_pp,
                      float* found_pp, int* pattern_found) {
  return gain_control_exec_lt(params, type, spectrum, nom_num_channels, max_num_channels, 0.0f,
                              selected_pp, found_pp, pattern_found);
}

int gain_control_exec_lt(gain_params_t* params, int type, const int* spectrum,
                         int nom_num_channels, int max_num_channels, float live_time_s,
                         float* selected_pp, float* found_pp, int* pattern_found) {
  *selected_pp = 0.0f;
  *found_pp = 0.0f;
  *pattern_found = 0;
  if (!params || !spectrum) return GAIN_NO_PEAKS;
  log_write("GAIN", "cur: HV=%.1fV Gain=%.4f FwhmCs137=%.2f\n", (double)params->hv,
            (double)params->gain, (double)params->fwhm_cs137);
  // The stored resolution is used only within 4..20; any other value falls back to 8.
  float F = (params->fwhm_cs137 >= 4.0f && params->fwhm_cs137 <= 20.0f) ? params->fwhm_cs137
                                                                          : kDefaultFwhm;
  // find_cesium may update this copy. It reaches params only with GAIN_STORE_FWHM and only on a
  // step that leaves the voltage unchanged.
  float local_fwhm = F;

  PK_peak_t peaks[GAIN_MAX_PEAKS];
  // Searches the whole max_num_channels range and keeps at most GAIN_MAX_PEAKS peaks.
  int num = PK_search_peaks_lt(spectrum, max_num_channels, F, peaks, GAIN_MAX_PEAKS, kDefA3, 0,
                               live_time_s);
  if (num <= 0) {
    log_write("GAIN", "No peaks found!\n");
    return GAIN_NO_PEAKS;
  }
  log_write("GAIN", "Found peaks: %d\n", num);
  for (int i = 0; i < num; ++i)
    log_write("GAIN", "    pp=%.1f area=%d fwhm=%.1f %s\n", (double)peaks[i].pos, peaks[i].area,
              (double)peaks[i].rel_fwhm, peaks[i].dublet ? "DUBLET" : "");

  float selected, found;
  int pattern, r;
  // Only the Cs bit is tested, so any type without it uses the natural-background recogniser.
  if (type & GAIN_REF_CESIUM)
    r = find_cesium(peaks, num, nom_num_channels, &selected, &found, &local_fwhm, &pattern,
                    kCsMinArea);
  else
    r = find_natural_stab(peaks, num, kDefA3, F, &selected, &found, &pattern, 0);
  // On a recogniser failure params and the three outputs stay as set at entry.
  if (r != 0) return r;
  *selected_pp = selected;
  *found_pp = found;
  *pattern_found = pattern;

  log_write("GAIN", "HV:%1.fV gain:%.3f HV_exp:%.4f\n", (double)params->hv, (double)params->gain,
            (double)params->hv_exp);
  log_write("GAIN", "Peak Nom:%f Found:%f\n", (double)selected, (double)found);
  // The total gain that would move the found peak onto its nominal channel. With a nominal channel
  // of 220, a found channel of 200 and a gain of 1.0, G is 1.1.
  double G = (double)selected / found * params->gain;
  // A found position of 0, or any non-finite or non-positive G, ends the step with -3 and leaves
  // params untouched.
  if (!std::isfinite(G) || !(G > 0.0)) return -3;

  bool by_hv = false, by_gain = false;
  // With G equal to 1.1, GAIN_BY_HV and GAIN_BY_GAIN_NARROW correct through the voltage and
  // GAIN_BY_GAIN_WIDE sets the gain to 1.1. When type & 3 is 0 neither is chosen and the step
  // returns GAIN_DONE.
  switch (type & 3) {
  case GAIN_BY_HV: by_hv = G < 0.98 || G > 1.02; break;
  case GAIN_BY_GAIN_WIDE: (G < 0.5 || G > 2.0) ? (by_hv = true) : (by_gain = true); break;
  case GAIN_BY_GAIN_NARROW: (G < 0.95 || G > 1.05) ? (by_hv = true) : (by_gain = true); break;
  default: break;
  }

  int next_iter = 0;
  if (by_hv) {
    // G already holds the old digital gain; with the gain reset to 1.0 the
    // voltage alone must supply all of it.
    double hv_exp = params->hv_exp;
    if (!(hv_exp > 0.0) || !std::isfinite(hv_exp) || !(params->hv > 0.0f) ||
        !std::isfinite(params->hv)) {
      log_error("Gain control: cannot correct by high voltage (HV=%.1fV, HV_exp=%.4f)\n",
                (double)params->hv, hv_exp);
      return GAIN_HV_IMPOSSIBLE;
    }
    // Power law: a voltage of 650 V with G 1.1 and hv_exp 8.127 gives about 657.7 V.
    double hv = params->hv * pow(G, 1.0 / hv_exp);
    if (hv < GAIN_HV_MIN || hv > GAIN_HV_MAX) {
      log_write("GAIN", "HV %.1fV outside the supply's range, clamped\n", hv);
      // After clamping, the requested G is not fully reached; the next measurement shows what
      // remains to correct.
      hv = hv < GAIN_HV_MIN ? GAIN_HV_MIN : GAIN_HV_MAX;
    }
    log_write("GAIN", "Adjusted HV\n");
    params->hv = (float)hv;
    params->gain = 1.0f;
    next_iter = 1;
  } else if (by_gain) {
    log_write("GAIN", "Adjusted gain\n");
    params->gain = (float)G;
  }
  log_write("GAIN", "HV:%.1fV gain:%.3f hv_changed:%d\n", (double)params->hv,
            (double)params->gain, next_iter);
  log_write("GAIN", "new: HV=%.1fV Gain=%.4f FwhmCs137=%.2f next_iter=%d\n", (double)params->hv,
            (double)params->gain, (double)local_fwhm, next_iter);
  // A voltage change returns before the resolution is stored, so the FWHM is never taken from the
  // same step that changed the voltage.
  if (next_iter) return GAIN_MEASURE_AGAIN;
  if (type & GAIN_STORE_FWHM) params->fwhm_cs137 = local_fwhm;
  return GAIN_DONE;
}
