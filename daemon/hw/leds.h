// The front-panel LED table and the seam to the LED driver.
//
// The status task and the set-LEDs command store states; the hardware
// supervisor pushes the table to the driver. Without a driver nothing is
// pushed and the LEDs report "not OK".
#pragma once

#define LEDS_NUM 7
#define LED_OFF 0
#define LED_ON 1
#define LED_BLINK0 2
#define LED_BLINK1 3

// Pushes the seven states to the device; returns the number of failed writes.
typedef int (*leds_driver_t)(const int* states, int num);

// 0, or -1 for an index above 7 (index 7 is accepted and not pushed).
int leds_set(int index, int state);
int leds_get(int index);
// Pushes the table through the driver: 0, or the number of failed writes
// (all of them when there is no driver).
int leds_update();
// 1 when the last push reached the driver without error.
int leds_ok();
void leds_set_driver(leds_driver_t driver);
