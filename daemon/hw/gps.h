// GPS receiver (u-blox NEO-6 on its I2C port) and its enable line.
//
// The supervisor thread feeds the parser; other threads read the fix
// through gps_get_coords, which copies it under the lock, so a reader never
// gets the latitude of one sentence with the longitude of the next.
#pragma once

#include "hw/gps_parse.h"
#include "hw/i2c.h"

#include <mutex>

#define GPS_READ_MAX 1024

struct gps_t {
  i2c_t* bus;
  int en_gpio; // "/GPS_EN", active low; -1 when not found
  int enabled; // what was last asked for, for a board without the line
  std::mutex lock; // guards rec
  gps_parse_rec_t rec;
};

// Finds the enable line ("GPS enable pin not found!" and -1 when absent)
// and resets the parser.
int gps_init(gps_t* g, i2c_t* bus);
int gps_enable(gps_t* g, int on);
// 1 while the receiver's enable line is active.
int gps_is_enabled(gps_t* g);
// 1 when the receiver answers (its byte count is readable).
int gps_alive(gps_t* g);
// One poll: reads what the receiver holds (at most GPS_READ_MAX bytes)
// into the parser when enabled; a receiver that is off or unreadable clears
// the fix. The bytes read, or -1.
int gps_poll(gps_t* g, int enabled);
// A consistent copy of the last fix: GPS_NO_COMM, GPS_NO_FIX or GPS_FIX.
int gps_get_coords(gps_t* g, gps_coords_t* out);
// The parser's counters and state, copied whole.
void gps_get_rec(gps_t* g, gps_parse_rec_t* out);
