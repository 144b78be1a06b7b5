// The survey ring and the survey recording.
#include "math/survey.h"

#include <cstring>

survey_t survey;

namespace {

// The last n seconds, oldest first; the caller holds the lock and has
// clamped n to what is held.
void copy_last(const survey_t* s, int n, survey_second_t* out) {
  for (int i = 0; i < n; ++i) {
    // C++ % can be negative, hence the second +SURVEY_SLOTS. Example: pos 5, n 10 gives slot (−5 %
    // 300 + 300) % 300 = 295 for i = 0, so seconds come from slots 295..299 then 0..4.
    int slot = ((s->pos - n + i) % SURVEY_SLOTS + SURVEY_SLOTS) % SURVEY_SLOTS;
    out[i] = s->ring[slot];
  }
}

int clamp(const survey_t* s, int count, int max) {
  int n = count < max ? count : max;
  if (n > s->filled) n = s->filled;
  // A negative count or max gives 0.
  return n < 0 ? 0 : n;
}

void save_locked(survey_t* s, int count) {
  int n = clamp(s, count, SURVEY_RECORD_SECONDS);
  // A count of 0 (e.g. recording stopped right after a record) saves nothing.
  if (n == 0 || !s->save_hook) return;
  survey_second_t out[SURVEY_RECORD_SECONDS];
  copy_last(s, n, out);
  s->save_hook(out, n, s->hook_arg);
}

} // namespace

void survey_init(survey_t* s, survey_save_hook_t save, survey_gps_hook_t gps, void* arg) {
  pthread_mutex_init(&s->lock, nullptr);
  s->pos = s->save_pos = s->filled = 0;
  s->recording = s->suspend = 0;
  s->save_note = 0;
  memset(s->ring, 0, sizeof s->ring);
  s->save_hook = save;
  s->gps_hook = gps;
  s->hook_arg = arg;
}

int survey_add(survey_t* s, int gamma_total, int gm_total, int neut_total, float dose, float dose_rate) {
  survey_gps_t fix = {};
  // The fix is zeroed first and read before locking, so the GPS hook never runs under the ring
  // lock.
  if (s->gps_hook) s->gps_hook(&fix, s->hook_arg);
  pthread_mutex_lock(&s->lock);
  if (!s->suspend) {
    survey_second_t& sec = s->ring[s->pos];
    sec.flags = 1;
    // exchange takes the waiting note and clears it, so each note lands on exactly one second.
    sec.note_id = s->save_note.exchange(0);
    sec.gamma_total = gamma_total;
    sec.gm_total = gm_total;
    sec.neut_total = neut_total;
    sec.dose = dose;
    sec.dose_rate = dose_rate;
    sec.gps = fix;
    s->pos = (s->pos + 1) % SURVEY_SLOTS;
    if (s->filled < SURVEY_SLOTS) ++s->filled;
    // save_pos advances even with recording off. Switching recording on resets it, so the first
    // record holds the 60 seconds from then.
    if (++s->save_pos >= SURVEY_RECORD_SECONDS) {
      if (s->recording) save_locked(s, SURVEY_RECORD_SECONDS);
      s->save_pos = 0;
    }
  }
  pthread_mutex_unlock(&s->lock);
  return 0;
}

int survey_add_note(survey_t* s, int id) {
  if (id <= 0) return -1;
  int none = 0;
  // Succeeds only while no note waits (save_note 0), so a second note is refused instead of
  // replacing the first.
  return s->save_note.compare_exchange_strong(none, id) ? 0 : -1;
}

int survey_save(survey_t* s, int count) {
  pthread_mutex_lock(&s->lock);
  save_locked(s, count);
  pthread_mutex_unlock(&s->lock);
  return 0;
}

void survey_set_recording(survey_t* s, int on) {
  on = on ? 1 : 0;
  pthread_mutex_lock(&s->lock);
  if (on != s->recording && !s->suspend) {
    // Switching off saves only the save_pos seconds recorded since the last full minute.
    if (!on) save_locked(s, s->save_pos);
    s->save_pos = 0;
    s->recording = on;
  }
  pthread_mutex_unlock(&s->lock);
}

int survey_recording(survey_t* s) {
  pthread_mutex_lock(&s->lock);
  int on = s->recording;
  pthread_mutex_unlock(&s->lock);
  return on;
}

int survey_history(survey_t* s, int count, int max, survey_second_t* out) {
  pthread_mutex_lock(&s->lock);
  int n = clamp(s, count, max);
  copy_last(s, n, out);
  pthread_mutex_unlock(&s->lock);
  return n;
}

void survey_shut(survey_t* s) {
  pthread_mutex_lock(&s->lock);
  // suspend stays set, so later adds, saves and recording switches do nothing.
  if (!s->suspend && s->recording) save_locked(s, s->save_pos);
  s->save_pos = 0;
  s->suspend = 1;
  pthread_mutex_unlock(&s->lock);
}
