// The survey ring: the last 300 seconds of totals, dose values, GPS fixes
// and voice-note references, and the survey recording that writes them out
// one minute at a time.
//
// The acquisition thread adds one second at a time; link commands switch
// recording on and off, attach notes and, at shutdown, save the partial
// minute. The ring is guarded by its lock, held only to copy a few
// kilobytes: a minute leaves through the save hook (which queues it to the
// store and never waits) and the alarm history is copied out.
#pragma once

#include <atomic>
#include <pthread.h>

#define SURVEY_SLOTS 300
// Seconds of one survey record, and most seconds an alarm record holds.
#define SURVEY_RECORD_SECONDS 60
#define SURVEY_ALARM_SECONDS 240

struct survey_gps_t {
  int satellites;
  float latitude, longitude, altitude;
  int hour, minute, second;
};

// One second of the ring.
struct survey_second_t {
  int flags; // 1: a second that was measured
  int note_id; // voice note attached to this second, 0: none
  int gamma_total, gm_total, neut_total;
  float dose, dose_rate; // Gy scale (nGy, nGy/h)
  survey_gps_t gps;
};

// Where a finished stretch of recording goes: count seconds, oldest first,
// the last of them just measured. Called on the thread that ended the
// stretch, with the ring locked; it must not wait.
typedef void (*survey_save_hook_t)(const survey_second_t* seconds, int count, void* arg);
// The current GPS fix (zeros without one).
typedef void (*survey_gps_hook_t)(survey_gps_t* fix, void* arg);

struct survey_t {
  pthread_mutex_t lock;
  int pos;      // slot for the next second, 0..299
  int save_pos; // seconds recorded since the last survey record, 0..59
  int filled;   // seconds held, up to 300
  int recording;
  int suspend;  // 1 after shutdown: nothing is added or saved
  std::atomic<int> save_note; // voice note waiting for the next second, 0: none
  survey_second_t ring[SURVEY_SLOTS];
  survey_save_hook_t save_hook;
  survey_gps_hook_t gps_hook;
  void* hook_arg;
};

extern survey_t survey;

// Empties the ring; recording off. Either hook may be null.
void survey_init(survey_t* s, survey_save_hook_t save, survey_gps_hook_t gps, void* arg);
// One second; with recording on, every 60th second saves the minute. 0.
int survey_add(survey_t* s, int gamma_total, int gm_total, int neut_total, float dose, float dose_rate);
// Attaches a voice note to the next second: 0, or -1 when another note is
// already waiting (or the id is not a note), so the caller can say so.
int survey_add_note(survey_t* s, int id);
// Saves the last count seconds (at most a record's 60, at most those held)
// as one survey record. 0.
int survey_save(survey_t* s, int count);
// Recording on: the next record holds the minute from now. Off: the seconds
// recorded since the last record are saved at once, so nothing recorded is
// lost. Nothing when the state does not change.
void survey_set_recording(survey_t* s, int on);
int survey_recording(survey_t* s);
// The last count seconds (at most max, at most those held), oldest first,
// into out; returns how many.
int survey_history(survey_t* s, int count, int max, survey_second_t* out);
// Stops the ring; while recording, saves the partial minute first.
void survey_shut(survey_t* s);
