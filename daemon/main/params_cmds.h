// Link commands of the parameter record.
#pragma once

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void params_cmds_register();
