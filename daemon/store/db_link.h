// The link commands and bulk-transfer contents that the data store serves.
#pragma once

#include "link/r52_wire.h"
#include "store/db_records.h"

// The accumulated 1024-channel spectrum of one client, as the accumulation
// keeps it: 0 with out filled, -1 when that client has none.
typedef int (*db_link_accumulated_t)(RLK_context_t* ctx, db_spectrum_t* out);

// Registers the store's commands and bulk contents with the dispatcher;
// called at start-up before the transports start.
void db_link_init();
// Connects the source of command 8350 (saving a client's accumulated
// spectrum as a calibration spectrum); until then 8350 answers error 1.
void db_link_set_accumulated_source(db_link_accumulated_t fn);
