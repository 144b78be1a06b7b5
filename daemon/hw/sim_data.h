// The data simulator: a data source without detector hardware.
//
// Threads: one simulator thread wakes once a second and calls the spectrum
// callback with a one-second spectrum drawn with counting noise from a
// stored spectrum, then the totals callback with the next gamma and neutron
// counts replayed from two count files. A request to replay an alarm file
// (sim_data_make_alarm, from a link thread) only sets a bit; the simulator
// thread loads the file and switches, so the value arrays are only ever
// touched by one thread. After one pass over an alarm file the source goes
// back to its normal file.
#pragma once

#include "etc/thread.h"
#include "hw/prng.h"

#include <atomic>

#define SIM_CHANNELS 1024
#define SIM_MAX_VALUES 51
#define SIM_ALARM_GAMMA 0x2
#define SIM_ALARM_NEUTRON 0x4

struct sim_spectrum_t {
  int live_time, clock_time; // microseconds, from the file
  int seq_num;
  int nch;
  int total;
  int spect[SIM_CHANNELS];
  int init;
};

struct sim_total_t {
  int treshold_count; // not used by the simulator
  int current_pos, max_pos;
  int total[100];
  int init;
  int alarm_mode;
  char file[128]; // the normal file, for the return from alarm mode
};

struct sim_neutron_t {
  int treshold_count;
  int current_pos, max_pos;
  int neutron[100];
  int init;
  int alarm_mode;
  char file[128];
};

typedef void (*sim_spect_event_t)(int live_time, int clock_time, int* data, int total, int seq_number, int arg);
typedef void (*sim_total_event_t)(int total, int neutron, int arg);
typedef void (*sim_neutron_event_t)(int neutron, int arg);

struct sim_data_t {
  thread_t thread;
  int arg;
  sim_spect_event_t sim_spect_event;
  sim_total_event_t sim_total_event;
  sim_neutron_event_t sim_neutron_event; // not used
  sim_spectrum_t spect;
  sim_total_t total;
  sim_neutron_t neutron;
  // owned by the simulator thread
  prng_t rng;
  int out[SIM_CHANNELS];
  int period_us; // one simulated second; tests shorten it
  // the normal values while an alarm file replays
  int saved_total[100], saved_total_n;
  int saved_neutron[100], saved_neutron_n;
  std::atomic<int> alarm_request;
  std::atomic<int> running;
};

extern sim_data_t sim_data;

// Loads the files and starts the simulator thread; 0, or -1 when the thread
// cannot be started. Missing or malformed files are logged and leave that
// source off.
int sim_data_init(sim_data_t* sim, const char* spectrum_file, const char* total_file, const char* neutron_file,
                  sim_spect_event_t sim_spect_event, sim_total_event_t sim_total_event, int arg);
// sim_data_init in two steps, so a test can shorten the period between them.
void sim_data_setup(sim_data_t* sim, const char* spectrum_file, const char* total_file, const char* neutron_file,
                    sim_spect_event_t sim_spect_event, sim_total_event_t sim_total_event, int arg);
int sim_data_run(sim_data_t* sim);
// One simulated second: what the thread does on each wake.
void sim_data_step(sim_data_t* sim);

// 0, or -1 (logged, nothing changed) when the file is missing, empty or
// not a list of counts.
int init_total_counts(sim_data_t* sim, const char* file_name);
int init_neutron(sim_data_t* sim, const char* file_name);
// 0, or -1 (logged, spectrum off) when the file is missing, malformed or
// its clock time is below one second.
int init_spectrum(sim_data_t* sim, const char* file_name);

// Asks for an alarm replay: bit SIM_ALARM_GAMMA the gamma counts from the
// hal path sim_total_alarm_path, SIM_ALARM_NEUTRON the neutron counts from
// sim_neutron_alarm_path. Taken by the simulator thread at its next wake;
// returns 0.
int sim_data_make_alarm(sim_data_t* sim, int alarm_type);
// Stops the thread; safe when it never ran.
void sim_data_shut(sim_data_t* sim);
