// The assay: accumulation, least-squares evaluation, results and storage.
#include "main/assay.h"

#include "comm/broadcast.h"
#include "comm/r52_assay_events.h"
#include "comm/r52_spectrum_events.h"
#include "etc/params.h"
#include "link/r52_codes.h"
#include "log/log.h"
#include "main/cs_stab.h"
#include "main/spect_proc.h"
#include "main/status.h"
#include "math/dose.h"
#include "store/db.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

assay_t assay;

namespace {

// Nominal energy calibration of the regions: keV per channel.
constexpr float ROI_KEV_PER_CHANNEL = 3.0f;

// Copies the GPS fix from the status record under its lock, so the fields come from one update;
// the memset zeroes any field of g that is not copied.
void take_gps(db_gps_data_t* g) {
  memset(g, 0, sizeof *g);
  status_lock(&status);
  g->satelittes = status.gps_satellites;
  g->latitude = status.gps_latitude;
  g->longitude = status.gps_longitude;
  g->altitude = status.gps_altitude;
  g->hour = status.gps_hour;
  g->minute = status.gps_minute;
  g->second = status.gps_second;
  status_unlock(&status);
}

// Reads at most src_size bytes, so src may lack a terminator; the result is cut to size - 1
// characters and always terminated. For example, with size 8 and a 12-character source, dst gets 7
// characters and a 0.
void copy_name(char* dst, size_t size, const char* src, size_t src_size) {
  size_t n = strnlen(src, src_size);
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

// A stored spectrum of the method: channels, and times from µs to ms.
int read_spectrum(int m, int rank, int* spec, int64_t* live_ms, int64_t* clock_ms) {
  // The record is zeroed so that only method and rank select the stored spectrum; a nonzero store
  // result is returned unchanged and the outputs are left alone. A live time of 12 345 678 µs
  // becomes 12 345 ms.
  auto rec = std::make_unique<db_calib_spect_record_t>();
  memset(rec.get(), 0, sizeof *rec);
  rec->meas_method = m;
  rec->rank = rank;
  int rc = db_read_calib_spect2(&db, rec.get());
  if (rc != 0) return rc;
  memcpy(spec, rec->spect.spectrum, sizeof(int) * SAMPLE_CHANNELS);
  *live_ms = rec->spect.live_time / 1000;
  *clock_ms = rec->spect.clock_time / 1000;
  return 0;
}

void clear_acc(assay_t* a) {
  spect_acc_clear(&a->acc[0]);
  spect_acc_clear(&a->acc[1]);
}

// Runs on the acquisition thread; store, resend and note only see the snapshot under snap_lock, so
// they get this evaluation whole. Timestamp, gps, overwrite and save_note keep what begin and the
// commands set.
void publish(assay_t* a, float dose, float dr) {
  std::lock_guard<std::mutex> lock(a->snap_lock);
  assay_snapshot_t* s = &a->snap;
  s->valid = 1;
  s->sec = a->sec;
  s->tot_sec = a->tot_sec;
  s->dose = dose;
  s->dr = dr;
  s->sample = a->work->sample;
  s->acc[0] = a->acc[0];
  s->acc[1] = a->acc[1];
}

// Converts the accumulator's times to ms, the unit read_spectrum gives the etalons. The results in
// the sample persist in the working set, so a skipped or failed calculation still broadcasts and
// publishes the previous activities, with fresh dose figures.
void evaluate(assay_t* a) {
  sample_t& s = a->work->sample;
  s.live_time = a->acc[0].live_time / 1000;
  s.clock_time = a->acc[0].clock_time / 1000;
  memcpy(s.spec, a->acc[0].spectrum, sizeof s.spec);
  float dose = dose_get_acc_dose(DOSE_UNITS_GY), dr = dose_get_dose_rate(DOSE_UNITS_GY);
  if (s.component_count > 0) {
    // The calculation divides by the sample's live time.
    if (s.live_time <= 0)
      log_write("SPECT", "Assay at %d s not evaluated: no live time.\n", a->sec);
    else if (lsq_calc_activity(&s, &a->work->etalons, &a->work->bg, nullptr, SAMPLE_CHANNELS, 0, 0, 0, 2) != 0)
      log_error("Assay at %d s: activity calculation failed, last results kept.\n", a->sec);
  }
  ++a->evaluations;
  R52_Send_Assay_Results_Event(&s, dose, dr, broadcast_write, 0);
  publish(a, dose, dr);
}

// Takes ownership of c and frees the previous working set. Resetting the snapshot makes valid 0,
// so assay_store returns 1 until the first evaluation, while assay_add_note already works because
// the start's timestamp is set.
void begin(assay_t* a, assay_calib_t* c) {
  free(a->work);
  a->work = c;
  a->running = 1;
  a->sec = 0;
  a->tot_sec = c->tot_sec;
  clear_acc(a);
  std::lock_guard<std::mutex> lock(a->snap_lock);
  memset((void*)&a->snap, 0, sizeof a->snap);
  a->snap.timestamp = c->timestamp;
  a->snap.tot_sec = c->tot_sec;
  a->snap.gps = c->gps;
  a->snap.sample = c->sample;
  log_write("SPECT", "Assay started: method %d, %d s.\n", c->sample.active_method, c->tot_sec);
}

// Taken under the command lock so it cannot interleave with assay_start: if a new start is
// pending, active stays 1 and the next step's take_request begins it.
void finish(assay_t* a) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  a->running = 0;
  a->active = a->request.load() == SPECT_REQ_START;
}

// The exchange consumes a request exactly once; the staged calibration changes hands under the
// command lock, but begin runs after the lock is released, and it takes snap_lock by itself.
void take_request(assay_t* a) {
  assay_calib_t* c = nullptr;
  int req;
  {
    std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
    req = a->request.exchange(SPECT_REQ_NONE);
    if (req == SPECT_REQ_START) {
      c = a->staged;
      a->staged = nullptr;
    }
    if (req == SPECT_REQ_STOP) a->active = 0;
  }
  if (req == SPECT_REQ_START && c) begin(a, c);
  if (req == SPECT_REQ_STOP && a->running) {
    a->running = 0;
    log_write("SPECT", "Assay stopped at %d s.\n", a->sec);
  }
}

} // namespace

// Frees staged and work, so the acquisition thread must not be stepping at this point.
void assay_init(assay_t* a) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  a->request = SPECT_REQ_NONE;
  a->active = 0;
  a->running = a->sec = a->tot_sec = a->evaluations = 0;
  clear_acc(a);
  free(a->staged);
  free(a->work);
  a->staged = a->work = nullptr;
  std::lock_guard<std::mutex> snap(a->snap_lock);
  memset((void*)&a->snap, 0, sizeof a->snap);
}

void assay_shut(assay_t* a) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  free(a->staged);
  a->staged = nullptr;
}

// With method 0 the sample has no components, the measuring time is the default, and the
// background times are 1 rather than 0.
int assay_load_calib(assay_calib_t* c, int m) {
  memset(c, 0, sizeof *c);
  sample_t& s = c->sample;
  s.weight = 1.0f;
  s.active_method = m;
  c->tot_sec = ASSAY_DEFAULT_SECONDS;
  c->bg.live_time = c->bg.clock_time = 1;
  if (m == 0) return 0;
  auto rec = std::make_unique<db_calib_method_record_t>();
  if (db_read_calib_method2(&db, m, rec.get()) != 0) {
    log_error("Assay: calibration method %d cannot be read!\n", m);
    return -1;
  }
  const db_cal_method_t* rows = rec->method;
  copy_name(s.method, sizeof s.method, rows[0].method_name, sizeof rows[0].method_name);
  if (rows[0].meas_time > 0) c->tot_sec = rows[0].meas_time;
  // Entry r is filled per rank here; the loop below then overwrites entries 1..n with the enabled
  // components' limits, and entry 0 keeps rank 0's limit.
  for (int r = 0; r < DB_CALIB_RANKS; ++r) s.det_limit_value[r] = rows[r].det_limit;
  // The enabled ranks in order: component k is the k-th of them, and its
  // name, unit and detection limit sit at entry k + 1 as readers expect,
  // whatever ranks are left out between them.
  int ranks[SAMPLE_MAX_COMPONENTS];
  int n = 0;
  // Rank 0 is the method's own row (name, time and the values subtracted below). For example, if
  // only ranks 1 and 3 are enabled, then ranks is {1, 3}, n is 2, and their names land at entries
  // 1 and 2.
  for (int r = 1; r < DB_CALIB_RANKS && n < SAMPLE_MAX_COMPONENTS; ++r) {
    if (!rows[r].enabled) continue;
    ranks[n] = r;
    copy_name(s.component_name[n + 1], sizeof s.component_name[0], rows[r].component, sizeof rows[r].component);
    copy_name(s.unit[n + 1], sizeof s.unit[0], rows[r].unit, sizeof rows[r].unit);
    s.det_limit_value[n + 1] = rows[r].det_limit;
    ++n;
  }
  s.component_count = n;
  c->etalons.num = n;
  for (int k = 0; k < n; ++k) {
    const db_cal_method_t& row = rows[ranks[k]];
    etalon_t& e = c->etalons.etalons[k];
    e.weight = 1.0f;
    e.add_to_summ = 1;
    c->etalons.det_limit[k] = row.det_limit;
    c->etalons.alarm_limit[k] = row.alarm_limit;
    // A factor of 0 (never entered) or not a number would divide the
    // activities away: such a row is taken uncorrected.
    float cf = row.correction_factor;
    if (!(std::isfinite(cf) && cf != 0.0f)) {
      log_write("SPECT", "Assay: component %d of method %d has correction factor %g, taken as 1.\n", k + 1, m,
                (double)cf);
      cf = 1.0f;
    }
    // Etalon k's content of component j is read from column ranks[j] - 1, corrected and reduced by
    // rank 0's value. For example, a value of 100, cf 2 and a rank-0 value of 5 give 45.
    for (int j = 0; j < n; ++j) e.activity[j] = row.value[ranks[j] - 1] / cf - rows[0].value[ranks[j] - 1];
    // Each etalon has its own copy of the method's rank-0 background, so that spectrum is read
    // once per component.
    if (read_spectrum(m, ranks[k], e.calib_spec, &e.calib_live_time, &e.calib_clock_time) != 0 ||
        read_spectrum(m, 0, e.bg_spec, &e.bg_live_time, &e.bg_clock_time) != 0) {
      log_error("Assay: calibration spectra of method %d cannot be read!\n", m);
      return -1;
    }
    // The calculation divides by both live times.
    if (e.calib_live_time <= 0 || e.bg_live_time <= 0) {
      log_error("Assay: method %d has no %s spectrum for component %d!\n", m,
                e.calib_live_time <= 0 ? "etalon" : "background", k + 1);
      return -1;
    }
    // Each of the six regions needs both bounds positive. At 3 keV per channel, 600..900 keV
    // becomes channels 200..300. The upper bound is clipped to the last channel, and a region that
    // ends up reversed or exceeds LSQ_MAX_ROIS is dropped with a log entry.
    for (int i = 0; i < 6; ++i) {
      if (!(row.roi_low[i] > 0 && row.roi_high[i] > 0)) continue;
      int from = (int)(row.roi_low[i] / ROI_KEV_PER_CHANNEL), to = (int)(row.roi_high[i] / ROI_KEV_PER_CHANNEL);
      if (to > SAMPLE_CHANNELS - 1) to = SAMPLE_CHANNELS - 1;
      if (from > to || e.rois.num >= LSQ_MAX_ROIS) {
        log_write("SPECT", "Assay: region %d of component %d left out (%g..%g keV).\n", i + 1, k + 1,
                  (double)row.roi_low[i], (double)row.roi_high[i]);
        continue;
      }
      e.rois.rois[e.rois.num++] = {from, to};
    }
  }
  // The common background, converted like every stored spectrum.
  if (n > 0) {
    int64_t live = 0, clock = 0;
    if (read_spectrum(0, -1, c->bg.spec, &live, &clock) == 0 && live > 0) {
      c->bg.live_time = live;
      c->bg.clock_time = clock > 0 ? clock : live;
    } else {
      memset(c->bg.spec, 0, sizeof c->bg.spec);
      c->bg.live_time = c->bg.clock_time = 1;
    }
  }
  return 0;
}

// Allocation and the store read happen before the command lock is taken; the Cs check and the
// hand-over happen under it. A start still waiting is replaced, and its calibration is freed.
int assay_start(assay_t* a) {
  assay_calib_t* c = static_cast<assay_calib_t*>(calloc(1, sizeof(assay_calib_t)));
  if (!c) return -1;
  if (assay_load_calib(c, params_public().active_meas_method) != 0) {
    free(c);
    return -1;
  }
  c->timestamp = (int)time(nullptr);
  take_gps(&c->gps);
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  if (cs_stab_is_active(&cs_stab)) {
    free(c);
    log_write("SPECT", "Assay refused: Cs stabilisation is running.\n");
    return -2;
  }
  free(a->staged);
  a->staged = c;
  a->request = SPECT_REQ_START;
  a->active = 1;
  return 0;
}

// Ignored when nothing is active; a start that is still waiting is dropped along with its
// calibration.
void assay_stop(assay_t* a) {
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  if (!a->active) return;
  free(a->staged);
  a->staged = nullptr;
  a->request = SPECT_REQ_STOP;
}

int assay_is_active(const assay_t* a) { return a->active.load(); }

// The component count is clamped to 0..DB_ASSAY_COMPONENTS. A result below detection reports the
// detection limit instead of the activity. det_limit and alarm_limit hold the sample's below_det
// and part_above_limit flags.
void assay_make_record(const assay_snapshot_t* s, db_assay_record_t* r) {
  memset(r, 0, sizeof *r);
  r->overwrite = s->overwrite;
  r->save_note = s->save_note != 0;
  r->file_note_id = s->save_note;
  r->timestamp = s->timestamp;
  r->assay_time = s->tot_sec;
  r->flags = 0;
  r->dose = s->dose;
  r->dr = s->dr;
  r->gps_data = s->gps;
  spect_to_db(&s->acc[0], s->acc[0].fwhm_cs137, &r->spect);
  spect_to_db(&s->acc[1], s->acc[1].fwhm_cs137, &r->spect256);
  const sample_t& sm = s->sample;
  db_assay_results_t& res = r->result;
  int count = sm.component_count < 0 ? 0 : sm.component_count > DB_ASSAY_COMPONENTS ? DB_ASSAY_COMPONENTS : sm.component_count;
  res.count = count;
  copy_name(res.method, sizeof res.method, sm.method, sizeof sm.method);
  res.q_of_fit = sm.q_of_fit;
  res.gain_correction = sm.gain_correction;
  res.dose = s->dose;
  res.dr = s->dr;
  for (int k = 0; k < count; ++k) {
    db_assay_result_t& o = res.results[k];
    memcpy(o.name, sm.component_name[k + 1], sizeof o.name);
    memcpy(o.unit, sm.unit[k + 1], sizeof o.unit);
    o.value = sm.below_det[k] ? sm.det_limit_value[k + 1] : sm.activity[k];
    o.corr = sm.act_sd[k];
    o.det_limit = sm.below_det[k];
    o.alarm_limit = sm.part_above_limit[k];
  }
}

// store_lock serialises stores. The record is built under snap_lock, but the write happens outside
// it, so the store never blocks publish. overwrite is set only if the snapshot still has the same
// timestamp, so a store that completes after a new assay began leaves that assay's first store as
// a new record.
int assay_store(assay_t* a) {
  std::lock_guard<std::mutex> store(a->store_lock);
  auto r = std::make_unique<db_assay_record_t>();
  int timestamp;
  {
    std::lock_guard<std::mutex> lock(a->snap_lock);
    if (!a->snap.valid) return 1;
    // A latitude of 0 is taken to mean the fix at the start was missing, so the current fix is
    // used instead.
    if (a->snap.gps.latitude == 0.0f) take_gps(&a->snap.gps);
    assay_make_record(&a->snap, r.get());
    timestamp = a->snap.timestamp;
  }
  if (db_write_assay(&db, r.get()) != 0) {
    log_write("SPECT", "Assay not stored: the store refused it.\n");
    return 1;
  }
  std::lock_guard<std::mutex> lock(a->snap_lock);
  if (a->snap.timestamp == timestamp) a->snap.overwrite = 1;
  return 0;
}

// Copies the results under the lock and sends them after releasing it.
void assay_send_results(assay_t* a) {
  auto s = std::make_unique<sample_t>();
  float dose, dr;
  {
    std::lock_guard<std::mutex> lock(a->snap_lock);
    *s = a->snap.sample;
    dose = a->snap.dose;
    dr = a->snap.dr;
  }
  R52_Send_Assay_Results_Event(s.get(), dose, dr, broadcast_write, 0);
}

// Needs an assay that has begun (timestamp set). publish leaves save_note alone, so the note
// survives later evaluations until begin clears it.
int assay_add_note(assay_t* a, int file_id) {
  std::lock_guard<std::mutex> lock(a->snap_lock);
  if (!a->snap.timestamp) return -1;
  a->snap.save_note = file_id;
  return 0;
}

// take_request runs first, so a start or stop takes effect in this same second. Evaluations happen
// every 30th second and on the last one: with tot_sec 100 that is at 30, 60, 90 and 100. Progress
// events follow each second, after any evaluation.
void assay_step(assay_t* a, const spectrum_t* spect1024, const spectrum_t* spect256) {
  take_request(a);
  if (!a->running) return;
  spect_acc_add(&a->acc[0], spect1024);
  spect_acc_add(&a->acc[1], spect256);
  ++a->sec;
  if (a->sec >= a->tot_sec || a->sec % ASSAY_EVAL_PERIOD == 0) evaluate(a);
  R52_Send_Spectrum_Event(&a->acc[0], R52_SPECT_ASSAY, a->sec, a->tot_sec, broadcast_write, 0);
  R52_Send_Spectrum_Event(&a->acc[1], R52_SPECT_ASSAY, a->sec, a->tot_sec, broadcast_write, 0);
  if (a->sec >= a->tot_sec) {
    log_write("SPECT", "Assay complete after %d s.\n", a->sec);
    finish(a);
  }
}
