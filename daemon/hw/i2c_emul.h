// The emulated I2C buses of the PC instrument: register models of the LED
// driver (TCA6507), light sensor (MAX44007), fuel gauge (MAX17049), motion
// sensor (MPU-9150 with its AK8975 magnetometer behind the bypass) and GPS
// receiver (u-blox NEO-6 on its DDC port), behind the I2C seam.
//
// The models take their readings from files in one directory, re-read when
// they change, so a test or a person at the PC sets the battery, the light
// or the motion by writing a file:
//   max17049   VCELL SOC CRATE [VERSION]   raw register values
//   max44007   LUX_HIGH [LUX_LOW]          raw register values
//   mpu9150    AX AY AZ TEMP GX GY GZ MX MY MZ   raw register values
//   gps.nmea   NMEA text, replayed one line per poll of the byte count and
//              from the start again at its end
// Numbers are decimal or 0x-hexadecimal; '#' starts a comment. A missing
// file leaves the model's power-on values. The LED driver writes what it
// shows to "leds" in the same directory: seven states, 0 off, 1 on, 2 and
// 3 blinking on bank 0 and 1.
//
// All calls are serialised by one mutex; the models have no thread.
#pragma once

#include "hw/i2c.h"

#include <cstdint>

// The buses and addresses of the board.
#define BOARD_I2C_AUX 2
#define BOARD_I2C_BATT 3
#define BOARD_ADDR_TCA6507 0x45
#define BOARD_ADDR_MAX44007 0x4A
#define BOARD_ADDR_MAX44007_ALT 0x5A
#define BOARD_ADDR_MAX17049 0x36
#define BOARD_ADDR_MPU9150 0x68
#define BOARD_ADDR_AK8975 0x0C
#define BOARD_ADDR_NEO6 0x42

// Creates the models on the files of dir and selects them as the I2C back
// end; 0 or -1.
int i2c_emul_start(const char* dir);
// Deselects them (back to i2c-dev).
void i2c_emul_stop();
const i2c_ops_t* i2c_emul_ops();

// A device that stops (or starts again) acknowledging its address.
void i2c_emul_set_absent(int bus, int addr, int absent);
// The LED driver's three select registers, and how many writes reached it.
void i2c_emul_led_selects(uint8_t select[3], int* writes);
// Lines of the NMEA file handed out so far.
int i2c_emul_gps_lines();
