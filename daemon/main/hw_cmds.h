// The hardware supervisor's place in the daemon: its callbacks (keys, the
// light sensor's mode, the empty battery) and its link commands (GPS power,
// motion sensor, display set-up, screenshots).
#pragma once

#include "hw/hw.h"

// The callbacks hw_init gets from start-up.
hw_callbacks_t hw_cmds_callbacks();
void hw_cmds_register();

// Key events of the key device: presses and repeats of the four arrow keys
// and presses of Enter go to every client as keyboard events.
void cb_uinput_key(int type, int code, int value, int arg);
void cb_light_sensor_event(int mono, int arg);
