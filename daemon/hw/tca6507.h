// LED driver (TCA6507): the driver of the LED table (hw/leds.h).
#pragma once

#include "hw/i2c.h"

// Binds the driver on the bus and drives its enable line ("LED_EN") high;
// 0, or -1 when the line is not found (logged). The LED table is pushed
// through it from then on.
int tca6507_init(i2c_t* bus);
void tca6507_shut();
// The three select masks for seven LED states (0 off, 1 on, 2/3 blinking
// on bank 0/1).
void tca6507_masks(const int* states, int num, uint8_t select[3]);
