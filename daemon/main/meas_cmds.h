// Link commands of the measurement: background re-acquisition, the
// simulator's alarm replay and the mixer and alarm inhibition.
#pragma once

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void meas_cmds_register();
