// Background stabilisation on the natural lines.
#include "main/bg_stab.h"

#include "comm/broadcast.h"
#include "comm/r52_spectrum_events.h"
#include "etc/params.h"
#include "hw/gppcomm.h"
#include "link/r52_codes.h"
#include "log/log.h"
#include "main/spect_proc.h"
#include "math/gain.h"
#include "store/db.h"

#include <cstring>
#include <ctime>

// Only the acquisition thread touches this, so nothing here is locked; the link only observes it
// through the spectrum events and the stored records.
bg_stab_t bg_stab;

namespace {

// Clears both accumulations and the second count only; pending and settle stay as they are, so
// each caller sets those itself.
void restart(bg_stab_t* bs) {
  spect_acc_clear(&bs->acc[0]);
  spect_acc_clear(&bs->acc[1]);
  bs->sec = 0;
}

void run_gain_control(bg_stab_t* bs) {
  gain_params_t p;
  gppcomm_get_params(&gppcomm, &p);
  // Kept before gain control rewrites p in place, so the record holds both the old point and the
  // proposal.
  const gain_params_t old_point = p;
  float selected = 0, found = 0;
  int pattern = 0;
  ++bs->gain_runs;
  // The live time is divided by 1e6, e.g. 30000000 becomes 30.0, and only the 1024-channel
  // accumulation is handed over.
  int rc = gain_control_exec_lt(&p, BG_STAB_GAIN_TYPE, bs->acc[0].spectrum, SPECTRUM_CHANNELS, SPECTRUM_CHANNELS,
                                (float)((double)bs->acc[0].live_time / 1e6),
                                &selected, &found, &pattern);
  // A result is not applied here: it waits in proposal with pending set until bg_stab_apply is
  // allowed. Any other code except -2 leaves the accumulation growing.
  if (rc == GAIN_DONE || rc == GAIN_MEASURE_AGAIN) {
    db_stab_record_t& r = bs->record;
    memset(&r, 0, sizeof r);
    r.result = rc;
    r.pattern = pattern;
    r.selected_pp = selected;
    r.found_pp = found;
    r.hv_old = (int)old_point.hv;
    r.gain_old = old_point.gain;
    r.hv_new = (int)p.hv;
    r.gain_new = p.gain;
    spect_to_db(&bs->acc[0], (int)p.fwhm_cs137, &r.spect);
    r.spect.dose_rate = 0;
    r.spect.flags = 0;
    bs->proposal = p;
    bs->pending = 1;
  } else if (rc == -2) {
    // A line nothing explains: a source nearby, not the background.
    restart(bs);
  }
}

} // namespace

void bg_stab_init(bg_stab_t* bs) {
  memset(bs, 0, sizeof *bs);
  bs->active = 1;
}

void bg_stab_step(bg_stab_t* bs, const spectrum_t* spect1024, const spectrum_t* spect256, int active,
                  int stabilized) {
  bs->active = active;
  // Only the edge from 0 to 1 counts; on the first step after init, active_old is 0, so a first
  // active step also restarts and settles.
  if (bs->active != bs->active_old && bs->active) {
    restart(bs);
    bs->pending = 0;
    // Whatever ran before may have just moved the operating point.
    bs->settle = 1;
  }
  bs->active_old = bs->active;
  // While a result is pending nothing is accumulated and sec stands still, so neither the period
  // nor the timeout below can fire.
  if (!bs->active || bs->pending) return;
  if (bs->settle > 0) {
    --bs->settle;
    return;
  }
  spect_acc_add(&bs->acc[0], spect1024);
  spect_acc_add(&bs->acc[1], spect256);
  R52_Send_Spectrum_Event(&bs->acc[0], R52_SPECT_BG_STAB, 0, 0, broadcast_write, 0);
  R52_Send_Spectrum_Event(&bs->acc[1], R52_SPECT_BG_STAB, 0, 0, broadcast_write, 0);
  ++bs->sec;
  // Gain control runs only in a second that grew the accumulation: while a
  // result waits, the count stands still and must not trigger it again.
  const public_t p = params_public();
  // With stab_period 60 the runs fall at 60, 120, 180 s; a period of 0 or less disables them.
  int period = stabilized ? p.stab_period : BG_STAB_UNSTABLE_PERIOD;
  if (period > 0 && bs->sec % period == 0) run_gain_control(bs);
  // Checked after the run, so at sec equal to the timeout gain control still gets its chance
  // first.
  if (!bs->pending && p.stab_timeout > 0 && bs->sec >= p.stab_timeout) restart(bs);
}

int bg_stab_apply(bg_stab_t* bs, int allowed) {
  if (!bs->pending || !allowed) return 0;
  gppcomm_set_params(&gppcomm, &bs->proposal);
  bs->record.timestamp = (int)time(nullptr);
  db_write_stab(&db, &bs->record);
  log_write("SPECT", "Background stabilisation applied: HV %.1f V, gain %.4f.\n", (double)bs->proposal.hv,
            (double)bs->proposal.gain);
  restart(bs);
  bs->pending = 0;
  // The next second was measured partly at the old point and is dropped.
  bs->settle = 1;
  return 1;
}
