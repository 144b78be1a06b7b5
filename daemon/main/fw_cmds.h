// Link commands of the firmware upgrade: erase, write block and flash.
#pragma once

// Connects the handlers to the dispatcher; called at start-up before the
// transports start.
void fw_cmds_register();
