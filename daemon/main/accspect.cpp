// Accumulated spectra of the link clients.
#include "main/accspect.h"

#include "comm/client_leave.h"
#include "comm/r52_cmds.h"
#include "comm/r52_spectrum_events.h"
#include "link/r52_codes.h"
#include "log/log.h"
#include "math/dose.h"

#include <cstring>

accspect_t accspect;

namespace {

// Frees the slots whose accumulation has been cleared; lock held.
void free_finished(accspect_t* a) {
  for (acc_spect_rec_t& r : a->list)
    if (r.spect && r.spect->tot_time == 0) r.spect = nullptr;
}

acc_spect_rec_t* find(accspect_t* a, const spectrum_t* spect) {
  for (acc_spect_rec_t& r : a->list)
    if (r.spect == spect) return &r;
  return nullptr;
}

void unbind_locked(accspect_t* a, const spectrum_t* spect) {
  if (acc_spect_rec_t* r = find(a, spect)) r->spect = nullptr;
}

// Reuses the spectrum's own record if it is bound, else takes a free one; -1 when all records are
// in use.
int bind_locked(accspect_t* a, spectrum_t* spect, int type, int time, comm_write_data_t write_data, int arg) {
  free_finished(a);
  acc_spect_rec_t* r = find(a, spect);
  if (!r) r = find(a, nullptr);
  if (!r) return -1;
  r->type = type;
  r->write_data = write_data;
  r->arg = arg;
  // Only the target time is set; counts and cur_time stay as they were.
  accspect_start(spect, time);
  r->spect = spect;
  return 0;
}

// The client's accumulators, made when create is set; lock held.
accspect_client_t* client_of(accspect_t* a, const void* ctx, bool create) {
  for (accspect_client_t& c : a->clients)
    if (c.ctx == ctx) return &c;
  if (!create) return nullptr;
  // A client's slot is found again by ctx; only a new client takes a free slot, which starts
  // zeroed.
  for (accspect_client_t& c : a->clients)
    if (!c.ctx) {
      memset(c.acc, 0, sizeof c.acc);
      c.ctx = ctx;
      return &c;
    }
  return nullptr;
}

void R52_Proc_ClearAccumulatedSpectrum(const R52_request_t* r) {
  pthread_mutex_lock(&accspect.lock);
  if (accspect_client_t* c = client_of(&accspect, r->ctx, false))
    for (spectrum_t& s : c->acc) {
      // Unbound before clearing, so no add lands in a spectrum being zeroed.
      unbind_locked(&accspect, &s);
      accspect_clear(&s);
    }
  pthread_mutex_unlock(&accspect.lock);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_StartAccumulatedSpectrum(const R52_request_t* r) {
  int time = (int)R52_payload_as<uint32_t>(r);
  if (time < 0) time = 0; // a wire value beyond int: nothing to accumulate
  pthread_mutex_lock(&accspect.lock);
  int rc = -1;
  if (accspect_client_t* c = client_of(&accspect, r->ctx, true)) {
    // The 1024- and 256-channel spectra are bound together; if the second fails, both are unbound,
    // so a client is never bound halfway.
    rc = bind_locked(&accspect, &c->acc[0], ACCSPECT_1024, time, r->write_resp, r->arg);
    if (rc == 0) rc = bind_locked(&accspect, &c->acc[1], ACCSPECT_256, time, r->write_resp, r->arg);
    if (rc != 0) {
      unbind_locked(&accspect, &c->acc[0]);
      unbind_locked(&accspect, &c->acc[1]);
    }
  }
  pthread_mutex_unlock(&accspect.lock);
  if (rc != 0) log_error("Accumulated spectrum refused: no room for another client\n");
  // Reply status 0 on success, 1 when there was no room.
  R52_Reply(r, nullptr, 0, rc == 0 ? 0 : 1);
}

// Stops adding; what was accumulated stays for the client.
void R52_Proc_StopAccumulatedSpectrum(const R52_request_t* r) {
  pthread_mutex_lock(&accspect.lock);
  if (accspect_client_t* c = client_of(&accspect, r->ctx, false))
    for (spectrum_t& s : c->acc) unbind_locked(&accspect, &s);
  pthread_mutex_unlock(&accspect.lock);
  R52_Reply(r, nullptr, 0);
}

// Adapts the client-leave hook's signature to accspect_client_left.
void on_client_left(void* ctx, void* arg) { accspect_client_left(static_cast<accspect_t*>(arg), ctx); }

} // namespace

void accspect_init(accspect_t* a) {
  pthread_mutex_init(&a->lock, nullptr);
  memset(a->list, 0, sizeof a->list);
  // A null ctx marks a free client slot.
  for (accspect_client_t& c : a->clients) c.ctx = nullptr;
}

void accspect_clear(spectrum_t* spect) { memset(spect, 0, sizeof *spect); }

void accspect_start(spectrum_t* spect, int time) { spect->tot_time = time; }

int accspect_bind(accspect_t* a, spectrum_t* spect, int type, int time, comm_write_data_t write_data, int arg) {
  pthread_mutex_lock(&a->lock);
  int rc = bind_locked(a, spect, type, time, write_data, arg);
  pthread_mutex_unlock(&a->lock);
  return rc;
}

void accspect_unbind(accspect_t* a, spectrum_t* spect) {
  pthread_mutex_lock(&a->lock);
  unbind_locked(a, spect);
  pthread_mutex_unlock(&a->lock);
}

void accspect_add(accspect_t* a, const spectrum_t* s, int new_neutron_ok, int type) {
  pthread_mutex_lock(&a->lock);
  free_finished(a);
  for (acc_spect_rec_t& r : a->list) {
    if (!r.spect || r.type != type) continue;
    spectrum_t* acc = r.spect;
    // With tot_time 60, the 60th add sends 60/60, and the next add frees the record without
    // adding.
    if (acc->cur_time >= acc->tot_time) {
      r.spect = nullptr; // done: the last event has gone
      continue;
    }
    // Counts, times and spectrum are summed; total_cnt, nch, dose rate and flags are taken from
    // the latest second.
    acc->total_cnt = s->total_cnt;
    acc->nch = s->nch;
    acc->dose_rate = s->dose_rate;
    acc->flags = s->flags;
    acc->seq_number = acc->cur_time + 1;
    acc->acc_total_cnt += s->total_cnt;
    acc->clock_time += s->clock_time;
    acc->live_time += s->live_time;
    acc->neutron_total += new_neutron_ok;
    for (int i = 0; i < SPECTRUM_CHANNELS; ++i) acc->spectrum[i] += s->spectrum[i];
    acc->dr_summ = dose_summ_spect(acc->spectrum);
    acc->cur_time += 1;
    // The event is sent with the lock held, so adds never interleave their events.
    R52_Send_Spectrum_Event(acc, R52_SPECT_ACCUMULATED, acc->cur_time, acc->tot_time, r.write_data, r.arg);
  }
  pthread_mutex_unlock(&a->lock);
}

int accspect_is_active(accspect_t* a) {
  pthread_mutex_lock(&a->lock);
  int active = 0;
  for (const acc_spect_rec_t& r : a->list)
    active |= r.spect && r.spect->cur_time < r.spect->tot_time;
  pthread_mutex_unlock(&a->lock);
  return active;
}

bool accspect_any_running(void) { return accspect_is_active(&accspect) != 0; }

int accspect_client_copy(accspect_t* a, const void* ctx, int type, spectrum_t* out) {
  if (type != ACCSPECT_1024 && type != ACCSPECT_256) return -1;
  pthread_mutex_lock(&a->lock);
  accspect_client_t* c = client_of(a, ctx, false);
  // type indexes the client's pair directly, which is why only the two accepted types pass.
  if (c) *out = c->acc[type];
  pthread_mutex_unlock(&a->lock);
  return c ? 0 : -1;
}

void accspect_client_left(accspect_t* a, const void* ctx) {
  pthread_mutex_lock(&a->lock);
  if (accspect_client_t* c = client_of(a, ctx, false)) {
    for (spectrum_t& s : c->acc) unbind_locked(a, &s);
    // The slot is freed; its spectra are zeroed only when a new client takes it.
    c->ctx = nullptr;
  }
  pthread_mutex_unlock(&a->lock);
}

void accspect_register() {
  R52_Cmds_Register(R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, R52_Proc_ClearAccumulatedSpectrum, 0);
  // Start takes a 4-byte payload, the accumulation time; clear and stop take none.
  R52_Cmds_Register(R52_CMD_START_ACCUMULATED_SPECTRUM, R52_Proc_StartAccumulatedSpectrum, 4);
  R52_Cmds_Register(R52_CMD_STOP_ACCUMULATED_SPECTRUM, R52_Proc_StopAccumulatedSpectrum, 0);
  client_leave_hook_add(on_client_left, &accspect);
}
