// Plain text of the export formats: numbers that read back as themselves,
// and the simulator's spectrum format.
#pragma once

#include "exp_doc.h"

#include <string>

// More channels than any spectrum file of the tools holds.
#define EXP_MAX_CHANNELS 16384
// The simulator's format has exactly this many channels.
#define EXP_SIM_CHANNELS 1024

// The shortest text of v that reads back as v ("3", "0.1", "1e-05").
std::string exp_number_text(double v);

// The simulator's format: live time µs, real time µs, then 1024 counts,
// one value a line. -1 with the reason for another number of channels, a
// count the simulator cannot read, or an unknown time.
int exp_sim_write(const exp_spectrum_t& s, std::string* text, std::string* why);
