// The spectrum pipeline: computes the dose, publishes the live spectra and
// hands them to the accumulated-spectrum recorder.
#include "main/spect_proc.h"

#include "comm/broadcast.h"
#include "link/r52_codes.h"
#include "comm/r52_spectrum_events.h"
#include "main/accspect.h"
#include "etc/params.h"
#include "math/spectrum.h"
#include "math/dose.h"

void spect_proc_init() {}

void spect_proc_do(spectrum_t* spect1024, spectrum_t* spect256) {
  const public_t p = params_public();
  float summ = dose_summ_spect(spect1024->spectrum);
  // No GM counter reaches this instrument: the scintillator carries the
  // dose rate at every dead time.
  dose_calc(summ, p.nai_dr_calib, (float)(spect1024->live_time / 1e6), (float)(spect1024->clock_time / 1e6),
            DOSE_NO_GM, p.gm_dr_calib, p.gm_dead_time, p.nai2gm_dt_switch);
  float rate = dose_get_dose_rate(p.dr_units);
  spect1024->dose_rate = spect256->dose_rate = rate;
  spect1024->flags = spect256->flags = p.dr_units;
  R52_Send_Spectrum_Event(spect1024, R52_SPECT_LIVE, 0, 0, broadcast_write, 0);
  R52_Send_Spectrum_Event(spect256, R52_SPECT_LIVE, 0, 0, broadcast_write, 0);
  accspect_add(&accspect, spect1024, 0, ACCSPECT_1024);
  accspect_add(&accspect, spect256, 0, ACCSPECT_256);
}
