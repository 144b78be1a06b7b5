// The broadcast registry: one writer per transport, each offering an event
// frame to its clients through the event filter.
#pragma once

#include "link/rlk_frame.h"

#define BROADCAST_SLOTS 10

// Non-zero: send this frame to the client whose link context is given.
typedef int (*comm_broadcast_filter_t)(void* context, const uint8_t* frame, int len);
typedef int (*comm_write_broadcast_t)(const uint8_t* frame, int len, comm_broadcast_filter_t filter,
                                      int arg);

void broadcast_init(comm_broadcast_filter_t filter);
// Takes the highest free slot; does nothing when all are taken.
void broadcast_add(comm_write_broadcast_t writer, int arg);
// Empties every slot holding writer.
void broadcast_remove(comm_write_broadcast_t writer);
// A comm_write_data_t: offers the frame to every registered writer, in slot
// order; arg is ignored. Returns 0.
int broadcast_write(const uint8_t* frame, int len, int arg);

// The event filter: 0 for frames of 12 bytes or less and for clients whose
// event filter is 0; otherwise 1 when the frame's code is non-zero.
int R52_Broadcast_Filter(void* context, const uint8_t* frame, int len);
