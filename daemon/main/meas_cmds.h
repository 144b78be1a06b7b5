// Link commands of the measurement: background re-acquisition and the
// simulator's alarm replay.
#pragma once

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void meas_cmds_register();
