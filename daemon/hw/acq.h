// The measurement source, chosen once at start from what is present and
// configured: the data simulator when its files are configured, else the
// acquisition task on the front end — the real device where its SPI node
// exists, the emulator where one is configured, and otherwise the real
// driver anyway, which then reports the front end not OK while the daemon
// runs on.
#pragma once

#include "hw/gppcomm.h"
#include "hw/sim_data.h"

#include <atomic>

#define ACQ_SOURCE_NONE 0
#define ACQ_SOURCE_FRONT_END 1
#define ACQ_SOURCE_EMULATOR 2
#define ACQ_SOURCE_SIMULATOR 3

#define ACQ_SPI_BUS 4
#define ACQ_SPI_CS 0

struct acq_t {
  std::atomic<int> source; // read by link commands while start-up or shutdown set it
};

extern acq_t acq;

// Where the read-outs go: the front end's counters and spectra, or the
// simulator's spectra and totals. Start-up hands in the measurement's
// callbacks, so the acquisition knows nothing of what is done with them.
struct acq_callbacks_t {
  gpp_counter_event_t counter;
  gpp_spect_event_t spect;
  sim_spect_event_t sim_spect;
  sim_total_event_t sim_total;
  int arg;
};

// Starts the chosen source with the callbacks; 0, or -1 when its thread
// could not be started (logged; the daemon runs on).
int acq_init(acq_t* acq, const acq_callbacks_t* callbacks);
// Stops it; safe when nothing runs.
void acq_shut(acq_t* acq);
// 1 while the source in use delivers: the front end (real or emulated)
// reports OK, or the simulator runs on its spectrum.
int acq_is_ok(acq_t* acq);
// The simulator's alarm replay; -1 when the simulator is not the source.
int acq_make_alarm(acq_t* acq, int alarm_type);
