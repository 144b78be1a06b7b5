// The status record on the link: its wire form, the status event, and the
// commands that read or change it.
#pragma once

#include "comm/r52_events.h"

struct status_t;

// The one conversion from the status record to its wire form, shared by the
// status reply and the status event.
void status_to_wire(const status_t* st, R52_status_data* out);

int R52_Send_Status_Event(const status_t* st, comm_write_data_t writer, int arg);

// Connects get/set status, GPS power and survey recording to the dispatcher.
void status_cmds_register();
