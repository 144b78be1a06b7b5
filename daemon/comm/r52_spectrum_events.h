// Event senders of the measurement: the spectrum and the one-second totals.
#pragma once

#include "link/r52_wire.h"

struct spectrum_t;
struct total_t;

// The wire forms, filled by name.
void R52_fill_spectrum(const spectrum_t* s, int type, int sec, int num_sec, R52_spectrum_event* out);
void R52_fill_total(const total_t* t, R52_total_data* out);

// type: R52_spectrum_type; sec and num_sec: the producer's progress counters
// (elapsed and total seconds), 0 for live spectra.
int R52_Send_Spectrum_Event(const spectrum_t* s, int type, int sec, int num_sec, comm_write_data_t writer, int arg);
int R52_Send_Total_Event(const total_t* t, comm_write_data_t writer, int arg);
