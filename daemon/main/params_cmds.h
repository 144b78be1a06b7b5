// Link commands of the parameter record.
#pragma once

#include "link/r52_wire.h"

struct public_t;

// The parameters' wire form, both ways.
void R52_params_from_public(const public_t* p, R52_params* w);
void R52_params_to_public(const R52_params* w, public_t* p);

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void params_cmds_register();
