// The spectrum pipeline: computes the dose, publishes the live spectra,
// hands them to the accumulated-spectrum recorder and runs the three
// accumulating procedures in their order.
#include "main/spect_proc.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "comm/r52_spectrum_events.h"
#include "main/accspect.h"
#include "etc/params.h"
#include "link/r52_codes.h"
#include "main/assay.h"
#include "main/bg_stab.h"
#include "main/cs_stab.h"
#include "main/note_assign.h"
#include "math/dose.h"
#include "math/spectrum.h"
#include "store/db_records.h"

#include <atomic>
#include <cstring>

namespace {

// Only one instance exists. The acquisition thread alone changes stab_expire, while stabilized is
// atomic because other threads read it.
struct spect_proc_t {
  std::atomic<int> stabilized; // read by the status task
  int stab_expire;             // seconds since the last applied stabilisation
  std::mutex cmd_lock;
};

spect_proc_t spect_proc;

// A start refused by the module becomes error 1.
void R52_Proc_StartCsStab(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0, cs_stab_start(&cs_stab) == 0 ? 0 : 1);
}

void R52_Proc_StopCsStab(const R52_request_t* r) {
  cs_stab_stop(&cs_stab);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_StartAssay(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0, assay_start(&assay) == 0 ? 0 : 1);
}

void R52_Proc_StopAssay(const R52_request_t* r) {
  assay_stop(&assay);
  R52_Reply(r, nullptr, 0);
}

// Error 0: queued for the store; 1: nothing evaluated yet, or the store
// refused it (full queue, no database).
void R52_Proc_StoreAssay(const R52_request_t* r) { R52_Reply(r, nullptr, 0, (uint8_t)assay_store(&assay)); }

// Replies before sending, so the acknowledgement comes ahead of the results.
void R52_Proc_SendAssayResults(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  assay_send_results(&assay);
}

} // namespace

// Zeroes the shared state before the three procedures are initialised.
void spect_proc_init() {
  spect_proc.stabilized = 0;
  spect_proc.stab_expire = 0;
  cs_stab_init(&cs_stab);
  bg_stab_init(&bg_stab);
  assay_init(&assay);
}

void spect_proc_register_cmds() {
  R52_Cmds_Register(R52_CMD_START_CS_STAB_ACC_SPECTRUM, R52_Proc_StartCsStab, 0);
  R52_Cmds_Register(R52_CMD_STOP_CS_STAB_ACC_SPECTRUM, R52_Proc_StopCsStab, 0);
  R52_Cmds_Register(R52_CMD_START_ASSAY_ACC_SPECTRUM, R52_Proc_StartAssay, 0);
  R52_Cmds_Register(R52_CMD_STOP_ASSAY_ACC_SPECTRUM, R52_Proc_StopAssay, 0);
  R52_Cmds_Register(R52_CMD_STORE_ASSAY, R52_Proc_StoreAssay, 0);
  R52_Cmds_Register(R52_CMD_SEND_ASSAY_RESULTS, R52_Proc_SendAssayResults, 0);
  // Assay notes reach the assay module through the note command.
  note_assign_register(NOTE_TYPE_ASSAY, [](int id) { return assay_add_note(&assay, id); });
}

std::mutex& spect_proc_cmd_lock() { return spect_proc.cmd_lock; }

int spect_proc_is_stabilized() { return spect_proc.stabilized.load(); }

// Restarts the expiry count from zero along with setting the flag.
void spect_proc_mark_stabilized() {
  spect_proc.stab_expire = 0;
  spect_proc.stabilized = 1;
}

void spect_acc_clear(spectrum_t* acc) { memset(acc, 0, sizeof *acc); }

void spect_acc_add(spectrum_t* acc, const spectrum_t* s) {
  // Clamps the channel count to 0..SPECTRUM_CHANNELS. Times and counts are summed, while the
  // sequence number, rate and flags are taken from the newest spectrum.
  int nch = s->nch < 0 ? 0 : s->nch > SPECTRUM_CHANNELS ? SPECTRUM_CHANNELS : s->nch;
  acc->nch = nch;
  acc->live_time += s->live_time;
  acc->clock_time += s->clock_time;
  acc->total_cnt += s->total_cnt;
  acc->seq_number = s->seq_number;
  acc->dose_rate = s->dose_rate;
  acc->flags = s->flags;
  for (int i = 0; i < nch; ++i) acc->spectrum[i] += s->spectrum[i];
}

void spect_to_db(const spectrum_t* s, int fwhm_cs137, db_spectrum_t* out) {
  memset(out, 0, sizeof *out);
  out->clock_time = s->clock_time;
  out->live_time = s->live_time;
  out->total_cnt = s->total_cnt;
  out->fwhm_cs137 = fwhm_cs137;
  out->nch = s->nch;
  // Only the clamped number of channels is copied, so a count beyond DB_NCH never overruns the
  // stored array.
  int nch = s->nch < 0 ? 0 : s->nch > DB_NCH ? DB_NCH : s->nch;
  memcpy(out->spectrum, s->spectrum, sizeof(int) * (size_t)nch);
  out->dose_rate = s->dose_rate;
  out->flags = s->flags;
}

// Runs in a fixed order: dose, live events, recorders, Cs step, background step and apply, expiry,
// then assay.
void spect_proc_do(spectrum_t* spect1024, spectrum_t* spect256) {
  const public_t p = params_public();
  // The dose uses the 1024-channel sum. The two times are divided by 1e6 before they are passed
  // on.
  float summ = dose_summ_spect(spect1024->spectrum);
  // No GM counter reaches this instrument: the scintillator carries the
  // dose rate at every dead time.
  dose_calc(summ, p.nai_dr_calib, (float)(spect1024->live_time / 1e6), (float)(spect1024->clock_time / 1e6),
            DOSE_NO_GM, p.gm_dr_calib, p.gm_dead_time, p.nai2gm_dt_switch);
  float rate = dose_get_dose_rate(p.dr_units);
  // Both spectra carry the same rate, and their flags field holds the dose-rate unit.
  spect1024->dose_rate = spect256->dose_rate = rate;
  spect1024->flags = spect256->flags = p.dr_units;
  R52_Send_Spectrum_Event(spect1024, R52_SPECT_LIVE, 0, 0, broadcast_write, 0);
  R52_Send_Spectrum_Event(spect256, R52_SPECT_LIVE, 0, 0, broadcast_write, 0);
  accspect_add(&accspect, spect1024, 0, ACCSPECT_1024);
  accspect_add(&accspect, spect256, 0, ACCSPECT_256);

  cs_stab_step(&cs_stab, spect1024, spect256);
  // The background step learns whether Cs stabilisation is idle and whether a stabilisation is
  // still in force.
  bg_stab_step(&bg_stab, spect1024, spect256, !cs_stab.running, spect_proc.stabilized.load());
  // A new operating point waits while anything measures that it would spoil.
  bool quiet = !cs_stab.running && !cs_stab_is_active(&cs_stab) && !assay.running && !assay_is_active(&assay) &&
               !accspect_any_running();
  // A new operating point is applied only when no procedure or recorder is running or active.
  if (bg_stab_apply(&bg_stab, quiet)) spect_proc_mark_stabilized();
  // With stab_expire 3, marking sets the count to 0, and this line raises it to 1 in the same
  // second. It reaches 3 two seconds later, which clears the flag. A value of 1 or less clears it
  // in the second it was set.
  if (++spect_proc.stab_expire >= p.stab_expire) spect_proc.stabilized = 0;
  // The assay steps last, after this second's stabilisation has been decided.
  assay_step(&assay, spect1024, spect256);
}
