// Accumulated spectra: each link client may accumulate the live spectra
// (1024 and 256 channels) for a number of seconds of its choice and gets a
// progress spectrum event, on its own writer, every second.
//
// The acquisition thread adds the spectra; link command threads bind,
// clear and stop; a leaving client's accumulators are unbound by the
// client-leave hook on its command thread. The module owns each client's
// two accumulators, so nothing it holds can outlive the client's link
// context, and one lock covers the list: an add that sends to a client and
// that client's leaving never overlap.
#pragma once

#include "link/rlk_frame.h"
#include "math/spectrum.h"

#include <pthread.h>

#define ACCSPECT_SLOTS 32
// Clients that can hold accumulators at once: the network server's six
// slots and the serial port, with room.
#define ACCSPECT_CLIENTS 8
#define ACCSPECT_1024 0
#define ACCSPECT_256 1

struct acc_spect_rec_t {
  int type;            // ACCSPECT_1024 or ACCSPECT_256
  spectrum_t* spect;   // null: free slot
  comm_write_data_t write_data;
  int arg;
};

struct accspect_client_t {
  const void* ctx; // the client's link context; null: free
  spectrum_t acc[2];
};

struct accspect_t {
  pthread_mutex_t lock;
  acc_spect_rec_t list[ACCSPECT_SLOTS];
  accspect_client_t clients[ACCSPECT_CLIENTS];
};

extern accspect_t accspect;

void accspect_init(accspect_t* a);
// Zeroes an accumulator (which also ends its accumulation).
void accspect_clear(spectrum_t* spect);
// Sets the seconds an accumulator wants.
void accspect_start(spectrum_t* spect, int time);
// Registers an accumulator (again: new type, writer and time). 0, -1 when
// all 32 slots are taken (the request is ignored).
int accspect_bind(accspect_t* a, spectrum_t* spect, int type, int time, comm_write_data_t write_data, int arg);
// Takes an accumulator out of the list; its contents stay.
void accspect_unbind(accspect_t* a, spectrum_t* spect);
// Adds a live spectrum to every bound accumulator of that type and sends
// each its progress event; a finished accumulation is unbound.
void accspect_add(accspect_t* a, const spectrum_t* spect, int new_neutron_ok, int type);
// 1 while any accumulator is bound.
int accspect_is_active(accspect_t* a);
// True while any client accumulates: stabilisation results wait and Cs
// stabilisation does not start meanwhile.
bool accspect_any_running(void);

// The link commands 8306-8308 and the client-leave hook.
void accspect_register();
// A client's accumulated spectrum (type 0 or 1) copied out: 0, -1 when the
// client has none.
int accspect_client_copy(accspect_t* a, const void* ctx, int type, spectrum_t* out);
// Lets go of a client's accumulators (the client has left).
void accspect_client_left(accspect_t* a, const void* ctx);
