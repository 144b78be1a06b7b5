// Cs stabilisation on a check source.
#include "main/cs_stab.h"

#include "comm/broadcast.h"
#include "comm/r52_events.h"
#include "comm/r52_spectrum_events.h"
#include "etc/params.h"
#include "hw/gppcomm.h"
#include "link/r52_codes.h"
#include "log/log.h"
#include "main/assay.h"
#include "main/accspect.h"
#include "main/spect_proc.h"
#include "math/gain.h"
#include "math/inhibit.h"
#include "store/db.h"

#include <cstring>
#include <ctime>

cs_stab_t cs_stab;

namespace {

// Log record type of the stabilisation notes.
constexpr int LOG_TYPE_STAB = 3;

void clear_acc(cs_stab_t* cs) {
  spect_acc_clear(&cs->acc[0]);
  spect_acc_clear(&cs->acc[1]);
}

// Puts the user's choice back into one inhibition word, unless someone has
// set the word since the start: that newer choice stands. Word by word, as
// a client that left may have lifted one of the run's two already, and the
// other must not stay set for ever; a choice whose client has left becomes 0.
void release_one(std::atomic<int>* word, int user, const std::atomic<int>& user_gone) {
  int run_value = 1;
  int back = user_gone ? 0 : user;
  if (!word->compare_exchange_strong(run_value, back)) return;
  // The owner may leave between the look and the store above; its leave
  // hook then found the run's own value and lifted nothing.
  if (user_gone) word->compare_exchange_strong(back, 0);
}

void release_inhibition(cs_stab_t* cs) {
  release_one(&inhibit.mixer, cs->user_mixer, cs->user_mixer_gone);
  release_one(&inhibit.alarm, cs->user_alarm, cs->user_alarm_gone);
}

void begin(cs_stab_t* cs) {
  if (!cs->running) {
    gppcomm_get_params(&gppcomm, &cs->start_point);
    cs->user_mixer_gone = 0;
    cs->user_alarm_gone = 0;
    inhibit_get(&inhibit, &cs->user_mixer, &cs->user_alarm);
    inhibit_set(&inhibit, 1, 1);
  }
  // A start while running begins afresh from where the operating point is
  // now, but a later failure still returns to the first start's point.
  cs->running = 1;
  cs->sec = 0;
  cs->settle = 0;
  clear_acc(cs);
  log_write("SPECT", "Cs stabilisation started.\n");
}

// Ends a run that did not succeed: back to where it started.
void abandon(cs_stab_t* cs) {
  gain_params_t now;
  gppcomm_get_params(&gppcomm, &now);
  if (memcmp(&now, &cs->start_point, sizeof now) != 0) gppcomm_set_params(&gppcomm, &cs->start_point);
  release_inhibition(cs);
  cs->running = 0;
  clear_acc(cs);
}

void finish(cs_stab_t* cs) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  cs->running = 0;
  cs->active = cs->request.load() == SPECT_REQ_START;
}

void take_request(cs_stab_t* cs) {
  int req;
  {
    std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
    req = cs->request.exchange(SPECT_REQ_NONE);
    if (req == SPECT_REQ_STOP) cs->active = 0;
  }
  if (req == SPECT_REQ_START) begin(cs);
  if (req == SPECT_REQ_STOP && cs->running) {
    abandon(cs);
    log_write("SPECT", "Cs stabilisation stopped.\n");
  }
}

void store_result(const cs_stab_t* cs, const gain_params_t* old_point, const gain_params_t* p, float selected,
                  float found, int pattern) {
  static db_stab_record_t r; // acquisition thread only; too big for its stack
  memset(&r, 0, sizeof r);
  r.timestamp = (int)time(nullptr);
  r.result = 0;
  r.pattern = pattern;
  r.selected_pp = selected;
  r.found_pp = found;
  r.hv_old = (int)old_point->hv;
  r.gain_old = old_point->gain;
  r.hv_new = (int)p->hv;
  r.gain_new = p->gain;
  spect_to_db(&cs->acc[0], (int)p->fwhm_cs137, &r.spect);
  db_write_stab(&db, &r);
}

} // namespace

void cs_stab_init(cs_stab_t* cs) {
  cs->request = SPECT_REQ_NONE;
  cs->active = 0;
  cs->running = cs->sec = cs->settle = cs->gain_runs = 0;
  cs->user_mixer_gone = cs->user_alarm_gone = 0;
  clear_acc(cs);
}

int cs_stab_start(cs_stab_t* cs) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  if (assay_is_active(&assay) || accspect_any_running()) {
    log_write("SPECT", "Cs stabilisation refused: an assay or an accumulated spectrum is running.\n");
    return -1;
  }
  cs->request = SPECT_REQ_START;
  cs->active = 1;
  return 0;
}

void cs_stab_stop(cs_stab_t* cs) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  if (!cs->active) return;
  cs->request = SPECT_REQ_STOP;
}

int cs_stab_is_active(const cs_stab_t* cs) { return cs->active.load(); }

void cs_stab_step(cs_stab_t* cs, const spectrum_t* spect1024, const spectrum_t* spect256) {
  take_request(cs);
  if (!cs->running) return;
  ++cs->sec;
  if (cs->settle > 0) {
    // Measured while the front end still ran at the previous point.
    --cs->settle;
  } else {
    spect_acc_add(&cs->acc[0], spect1024);
    spect_acc_add(&cs->acc[1], spect256);
    R52_Send_Spectrum_Event(&cs->acc[0], R52_SPECT_CS_STAB, 0, 0, broadcast_write, 0);
    R52_Send_Spectrum_Event(&cs->acc[1], R52_SPECT_CS_STAB, 0, 0, broadcast_write, 0);
    gain_params_t p, old_point;
    gppcomm_get_params(&gppcomm, &p);
    old_point = p;
    float selected = 0, found = 0;
    int pattern = 0;
    ++cs->gain_runs;
    int rc = gain_control_exec_lt(&p, CS_STAB_GAIN_TYPE, cs->acc[0].spectrum, SPECTRUM_CHANNELS, SPECTRUM_CHANNELS,
                                  (float)((double)cs->acc[0].live_time / 1e6),
                                  &selected, &found, &pattern);
    if (rc == GAIN_DONE || rc == GAIN_MEASURE_AGAIN) {
      gppcomm_set_params(&gppcomm, &p);
      if (rc == GAIN_DONE) {
        // Everything is back in place before the event: a client that acts
        // on it finds the run over and the inhibition its own again.
        store_result(cs, &old_point, &p, selected, found, pattern);
        release_inhibition(cs);
        clear_acc(cs);
        spect_proc_mark_stabilized();
        finish(cs);
        db_write_log_text(&db, LOG_TYPE_STAB, "Stab. CS succesfully.");
        log_write("SPECT", "Cs stabilisation done: HV %.1f V, gain %.4f.\n", (double)p.hv, (double)p.gain);
        R52_Send_Cs_Stab_Event(CS_STAB_EVT_DONE, broadcast_write, 0);
        return;
      }
      clear_acc(cs);
      cs->settle = 1;
    }
  }
  if (cs->sec >= params_public().cs_calib_timeout) {
    abandon(cs);
    finish(cs);
    db_write_log_text(&db, LOG_TYPE_STAB, "Stab. CS failed!");
    log_write("SPECT", "Cs stabilisation failed: no Cs-137 line within %d s.\n", cs->sec);
    R52_Send_Cs_Stab_Event(CS_STAB_EVT_FAILED, broadcast_write, 0);
  }
}

void cs_stab_inhibition_owner_left(cs_stab_t* cs, int mixer, int alarm) {
  if (mixer) cs->user_mixer_gone = 1;
  if (alarm) cs->user_alarm_gone = 1;
}
