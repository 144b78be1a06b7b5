// The spectrum pipeline, called once a second with the spectra of the last
// second (1024 and 256 channels) on the acquisition thread: dose rate and
// dose, the live-spectrum events, and the accumulating procedures (Cs
// stabilisation, background stabilisation and the assay, each a module of
// its own beside this one).
//
// Link commands start and stop the procedures from the clients' command
// threads; they only leave a request that the acquisition thread takes at
// the start of its next second, so the procedures' accumulators and the
// operating point are changed by one thread only.
#pragma once

#include <mutex>

struct spectrum_t;
struct db_spectrum_t;

// Requests a command leaves for the acquisition thread.
#define SPECT_REQ_NONE 0
#define SPECT_REQ_START 1
#define SPECT_REQ_STOP 2

void spect_proc_init();
void spect_proc_do(spectrum_t* spect1024, spectrum_t* spect256);
// 1 after a successful stabilisation until stab_expire seconds have passed.
int spect_proc_is_stabilized();
// A stabilisation has just been applied (acquisition thread).
void spect_proc_mark_stabilized();
// Connects the commands of the three procedures.
void spect_proc_register_cmds();

// Accumulators: the channel count of the newest spectrum, the times and the
// first nch channels added up.
void spect_acc_clear(spectrum_t* acc);
void spect_acc_add(spectrum_t* acc, const spectrum_t* s);
// The stored form of a spectrum, with its resolution figure.
void spect_to_db(const spectrum_t* s, int fwhm_cs137, db_spectrum_t* out);

// Guards the procedures' requests and their active flags, so that a check
// of one procedure and the start of another are one step for every client.
// Held only for flag work, never across the store or a calculation.
std::mutex& spect_proc_cmd_lock();
