// The alarms: gamma count rate, neutron, dose rate and dose, four levels
// each, the horn, confirmation, inhibition and the alarm episode's record.
//
// The acquisition thread feeds the one-second inputs and then calls
// alarm_check_save; confirmation, inhibition and notes come from link
// command threads. Every shared field is one atomic word. A raised level
// reaches the clients through the event hook and the episode's record
// reaches the store through the record hook; neither hook may wait, so the
// alarm keeps its second whatever the store or the clients do.
#pragma once

#include "math/filter.h"

#include <atomic>

// Alarm mask: one level bit per kind and the horn.
#define ALARM_GAMMA_MASK 0x000F
#define ALARM_NEUTRON_MASK 0x00F0
#define ALARM_DOSE_RATE_MASK 0x0F00
#define ALARM_DOSE_MASK 0xF000
#define ALARM_HORN 0x40000000
#define ALARM_LEVELS 4

// What the record hook is asked to write: a new episode's record
// (update 0), or the update of the episode that started at timestamp.
// history: seconds of survey history to attach (0: keep what is stored).
struct alarm_record_req_t {
  int timestamp;
  int mask;
  int note_id;
  int update;
  int history;
};

struct alarm_hooks_t {
  void (*event)(int mask, void* arg);                        // a level was raised
  void (*record)(const alarm_record_req_t* req, void* arg); // queue the record
  void* arg;
};

struct alarms_t {
  std::atomic<int> gamma_alarm, neutron_alarm, dose_alarm, dose_rate_alarm; // level bit raised, 0: none
  std::atomic<int> horn_alarm;
  int gamma_counter[ALARM_LEVELS];     // consecutive seconds above each level
  int dose_rate_counter[ALARM_LEVELS];
  // Highest dose level confirmed while the dose stays above it: the dose
  // only grows, so a confirmed level would otherwise fire again at once.
  std::atomic<int> dose_confirmed;
  std::atomic<int> counter;        // seconds of the current episode, 0: none
  std::atomic<int> save_alarm_mask;
  std::atomic<int> save_alarm_time; // episode start; identifies its record
  std::atomic<int> note_id;
  filter_t neut_filter;
  alarm_hooks_t hooks;
};

extern alarms_t alarms;

void alarm_init(alarms_t* a, const alarm_hooks_t* hooks);

// One-second inputs; always 0. Dose rate and dose are on the gray scale
// (nGy/h, nGy), whatever unit the display uses.
int alarm_add_gamma(alarms_t* a, int total);
int alarm_add_neutron(alarms_t* a, int neutron);
int alarm_add_dose_rate(alarms_t* a, float dose_rate_gy);
int alarm_add_dose(alarms_t* a, float dose_gy);
// The episode's record keeping, after the inputs of a second.
void alarm_check_save(alarms_t* a);
void alarm_check_save_at(alarms_t* a, int now);

// The alarm word: the raised levels and the horn bit.
int alarm_status(const alarms_t* a);
// Acknowledges the kinds with any bit set in confirm_state; the horn bit
// silences the horn.
void alarm_confirmation(alarms_t* a, int confirm_state);
// 0: every alarm may rise; 1: gamma alarms do not; 2 or more: none does.
void alarm_set_inhibited(alarms_t* a, int inhibited);
int alarm_inhibited(const alarms_t* a);
// Attaches a voice note to the current episode: 0, or -1 when no episode
// is open (nothing to attach it to).
int alarm_add_note(alarms_t* a, int file_note_id);

// A threshold in its alarm unit (codes 0-2 gray, 3-5 sievert, 6 and above
// roentgen, each kept in the base magnitude: nGy, nSv, µR) on the gray
// scale.
float alarm_threshold_to_gy(float threshold, int unit_code);
// Gamma level threshold in counts per second for a background and a
// multiplier: round(B + M sqrt(B)).
int alarm_gamma_threshold(float background, int multiplier);
