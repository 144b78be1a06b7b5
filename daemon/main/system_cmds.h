// Link commands of the system: versions, time, restart and power-off, LEDs,
// the welcome screen and emulated keys.
#pragma once

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void system_cmds_register();
