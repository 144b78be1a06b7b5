// The data simulator.
#include "hw/sim_data.h"

#include "log/log.h"
#include "etc/sysroot.h"
#include "hw/int_text_file.h"
#include "etc/params.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

sim_data_t sim_data;

namespace {

constexpr int SECOND_US = 1000000;

// Monotonic time, so changes to the wall clock do not shift the simulator's pace.
long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Reads a count file into values; the number read, or -1 (logged).
int read_counts(const char* file_name, int* values, const char* missing_msg) {
  char path[PATH_MAX], err[96];
  if (sysroot_path(file_name, path, sizeof path) != 0) return -1;
  int n = 0;
  int rc = int_text_file_read(path, values, SIM_MAX_VALUES, &n, err, sizeof err);
  if (rc == INT_TEXT_FILE_MISSING) {
    log_error("%s", missing_msg);
    return -1;
  }
  if (rc == INT_TEXT_FILE_BAD) {
    log_error("Sim count file '%s' refused: %s!\n", path, err);
    return -1;
  }
  // The count is capped at the file limit before the values are checked.
  if (n > SIM_MAX_VALUES) n = SIM_MAX_VALUES;
  if (n == 0) {
    log_error("Sim count file '%s' refused: no values!\n", path);
    return -1;
  }
  // Negative counts are refused, as they are not counts.
  for (int i = 0; i < n; ++i)
    if (values[i] < 0) {
      log_error("Sim count file '%s' refused: value %d is negative!\n", path, i + 1);
      return -1;
    }
  return n;
}

// Lets the same loading and alarm code serve both the gamma and the neutron source, whose fields
// have different names.
struct source_ref_t {
  int* values;
  int* current_pos;
  int* max_pos;
  int* init;
  int* alarm_mode;
  char* file;
  int* saved;
  int* saved_n;
  const char* missing_msg;
};

source_ref_t gamma_ref(sim_data_t* s) {
  return {s->total.total,      &s->total.current_pos, &s->total.max_pos,  &s->total.init,
          &s->total.alarm_mode, s->total.file,        s->saved_total,     &s->saved_total_n,
          "Cannot open total counts file?!\n"};
}

source_ref_t neutron_ref(sim_data_t* s) {
  return {s->neutron.neutron,     &s->neutron.current_pos, &s->neutron.max_pos, &s->neutron.init,
          &s->neutron.alarm_mode, s->neutron.file,         s->saved_neutron,    &s->saved_neutron_n,
          "Cannot open neutrons file?!\n"};
}

int load_source(source_ref_t r, const char* file_name_in) {
  char file_name[128]; // may be r.file itself
  snprintf(file_name, sizeof file_name, "%s", file_name_in);
  int tmp[SIM_MAX_VALUES];
  int n = read_counts(file_name, tmp, r.missing_msg);
  if (n < 0) return -1;
  // Slots past n are zeroed, so values from an earlier, longer file do not linger.
  memset(r.values, 0, sizeof(int) * 100);
  memcpy(r.values, tmp, sizeof(int) * (size_t)n);
  *r.current_pos = 0;
  *r.max_pos = n;
  *r.init = 1;
  // In alarm mode the normal file name is kept, so end_alarm knows which file to go back to.
  if (!*r.alarm_mode) snprintf(r.file, 128, "%s", file_name);
  return 0;
}

// Switches a source to its alarm file; a missing or bad alarm file leaves
// the normal replay running.
void start_alarm(source_ref_t r, const char* alarm_file) {
  if (!*r.init) {
    log_error("Sim alarm ignored: no normal count file loaded.\n");
    return;
  }
  if (*r.alarm_mode) return; // already replaying it
  // The state is saved before loading, so a failed load can restore the replay exactly where it
  // was.
  int saved_pos = *r.current_pos, saved_max = *r.max_pos;
  int backup[100];
  memcpy(backup, r.values, sizeof backup);
  *r.alarm_mode = 1;
  if (load_source(r, alarm_file) != 0) {
    *r.alarm_mode = 0;
    memcpy(r.values, backup, sizeof backup);
    *r.current_pos = saved_pos;
    *r.max_pos = saved_max;
    return;
  }
  // The normal values are kept in case the normal file is gone by the time the alarm ends.
  memcpy(r.saved, backup, sizeof backup);
  *r.saved_n = saved_max;
}

void end_alarm(source_ref_t r) {
  *r.alarm_mode = 0;
  if (load_source(r, r.file) == 0) return;
  // The normal file went away meanwhile: go on with the values it had.
  memcpy(r.values, r.saved, sizeof(int) * 100);
  *r.max_pos = *r.saved_n;
  *r.current_pos = 0;
}

void advance(source_ref_t r) {
  // With max_pos 3, the positions go 0, 1, 2 and then wrap back to 0. In alarm mode the wrap ends
  // the alarm.
  if (++*r.current_pos < *r.max_pos) return;
  *r.current_pos = 0;
  if (*r.alarm_mode) end_alarm(r);
}

void take_alarm_requests(sim_data_t* s) {
  // Takes and clears the bits in one step, so a request made at the same moment is not lost.
  int req = s->alarm_request.exchange(0);
  if (req & SIM_ALARM_GAMMA) start_alarm(gamma_ref(s), params.hal.sim_total_alarm_path);
  if (req & SIM_ALARM_NEUTRON) start_alarm(neutron_ref(s), params.hal.sim_neutron_alarm_path);
}

void sim_task(thread_t* thread, void* arg) {
  sim_data_t* s = static_cast<sim_data_t*>(arg);
  log_write("SIM_DATA", "Data simulation thread started.\n");
  // Deadlines are absolute, so the time spent in a step does not add up as drift.
  long long next = now_us() + s->period_us;
  int finished = 0;
  while (!finished) {
    long long wait = next - now_us();
    if (wait > 0) {
      // The wait is split into seconds and microseconds: 1,500,000 us waits 1 s and 500000 us.
      thread_wait_for(thread, nullptr, nullptr, nullptr, 0, (int)(wait / 1000000), (int)(wait % 1000000), &finished);
      if (finished) break;
      // An early wake-up that is not a shutdown waits again for the rest of the time.
      if (now_us() < next) continue;
    }
    next += s->period_us;
    // After a long stall, keep the pace instead of catching up in a burst.
    if (next < now_us()) next = now_us() + s->period_us;
    sim_data_step(s);
  }
  log_write("SIM_DATA", "Data simulation thread closed.\n");
}

} // namespace

int init_total_counts(sim_data_t* sim, const char* file_name) { return load_source(gamma_ref(sim), file_name); }

int init_neutron(sim_data_t* sim, const char* file_name) { return load_source(neutron_ref(sim), file_name); }

int init_spectrum(sim_data_t* sim, const char* file_name) {
  sim_spectrum_t* sp = &sim->spect;
  char path[PATH_MAX], err[96];
  if (sysroot_path(file_name, path, sizeof path) != 0) return -1;
  int live = 0, clock = 0;
  // Thread-local static storage, so each thread reuses one array of SIM_CHANNELS counts.
  static thread_local int counts[SIM_CHANNELS];
  int rc = int_text_file_read_spectrum(path, &live, &clock, counts, SIM_CHANNELS, err, sizeof err);
  if (rc == INT_TEXT_FILE_MISSING) {
    log_error("Cannot open sim spectrum file?!\n");
    return -1;
  }
  if (rc != INT_TEXT_FILE_OK) {
    log_error("Sim spectrum file '%s' refused: %s!\n", path, err);
    return -1;
  }
  // Each step divides by clock time in seconds, so the clock time must be at least one second.
  if (clock < SECOND_US) {
    log_error("Sim spectrum file '%s' refused: clock time %d us is below one second!\n", path, clock);
    return -1;
  }
  if (live > clock) {
    log_error("Sim spectrum file '%s' refused: live time above clock time!\n", path);
    return -1;
  }
  long long total = 0;
  for (int c : counts) total += c;
  memcpy(sp->spect, counts, sizeof counts);
  sp->live_time = live;
  sp->clock_time = clock;
  sp->nch = SIM_CHANNELS;
  // The stored total is capped at INT_MAX; the per-channel counts are kept as read.
  sp->total = total > INT_MAX ? INT_MAX : (int)total;
  sp->seq_num = 1;
  sp->init = 1;
  return 0;
}

void sim_data_setup(sim_data_t* sim, const char* spectrum_file, const char* total_file, const char* neutron_file,
                    sim_spect_event_t sim_spect_event, sim_total_event_t sim_total_event, int arg) {
  sim->arg = arg;
  sim->sim_spect_event = sim_spect_event;
  sim->sim_total_event = sim_total_event;
  sim->sim_neutron_event = nullptr;
  // The init flags are cleared first, so a file that fails to load leaves its source off.
  memset(&sim->spect, 0, sizeof sim->spect);
  memset(&sim->total, 0, sizeof sim->total);
  memset(&sim->neutron, 0, sizeof sim->neutron);
  memset(sim->out, 0, sizeof sim->out);
  sim->saved_total_n = sim->saved_neutron_n = 0;
  sim->alarm_request = 0;
  sim->running = 0;
  sim->period_us = SECOND_US;
  // Seeded from the clock, so each run draws different noise.
  prng_seed(&sim->rng, (uint64_t)now_us());
  init_spectrum(sim, spectrum_file);
  init_total_counts(sim, total_file);
  init_neutron(sim, neutron_file);
}

int sim_data_run(sim_data_t* sim) {
  if (thread_create(&sim->thread, sim_task, THREAD_STACK_SIZE, sim) != 0) return -1;
  // running is set only once the thread exists, so shutting down a setup that never ran does
  // nothing.
  sim->running = 1;
  return 0;
}

int sim_data_init(sim_data_t* sim, const char* spectrum_file, const char* total_file, const char* neutron_file,
                  sim_spect_event_t sim_spect_event, sim_total_event_t sim_total_event, int arg) {
  sim_data_setup(sim, spectrum_file, total_file, neutron_file, sim_spect_event, sim_total_event, arg);
  return sim_data_run(sim);
}

void sim_data_step(sim_data_t* s) {
  take_alarm_requests(s);
  sim_spectrum_t* sp = &s->spect;
  if (sp->init) {
    // One second of the stored spectrum's count rate, with counting noise.
    double seconds = sp->clock_time / 1e6;
    long long total = 0;
    for (int i = 0; i < SIM_CHANNELS; ++i) {
      int64_t n = prng_poisson(&s->rng, sp->spect[i] / seconds);
      s->out[i] = n > INT_MAX ? INT_MAX : (int)n;
      total += s->out[i];
    }
    // The live fraction of one second: 290 s live over 300 s clock gives 966667 us.
    int live = (int)((double)sp->live_time / sp->clock_time * SECOND_US + 0.5);
    if (s->sim_spect_event)
      s->sim_spect_event(live, SECOND_US, s->out, total > INT_MAX ? INT_MAX : (int)total, sp->seq_num, s->arg);
  }
  // Totals are sent only when both count files are loaded. The two advance together, but each
  // wraps at its own length.
  if (s->total.init && s->neutron.init) {
    if (s->sim_total_event)
      s->sim_total_event(s->total.total[s->total.current_pos], s->neutron.neutron[s->neutron.current_pos], s->arg);
    advance(gamma_ref(s));
    advance(neutron_ref(s));
  }
}

int sim_data_make_alarm(sim_data_t* sim, int alarm_type) {
  // Only the two known bits are taken; they are ORed in, so requests made between two wakes merge.
  sim->alarm_request |= alarm_type & (SIM_ALARM_GAMMA | SIM_ALARM_NEUTRON);
  return 0;
}

void sim_data_shut(sim_data_t* sim) {
  // exchange makes a second call, or one made before running, do nothing.
  if (!sim->running.exchange(0)) return;
  thread_shut(&sim->thread);
}
