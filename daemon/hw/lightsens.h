// Ambient-light sensor (MAX44007).
#pragma once

#include "hw/i2c.h"

struct lightsens_t {
  i2c_t* bus;
  int addr; // 0: not found
  int failing; // 1 from a bus error until the next good reading
};

// Probes 0x5A, then 0x4A, with a one-byte read; 0, or -1 when neither answers.
int lightsens_init(lightsens_t* l, i2c_t* bus);
// 0 with the intensity in lux, or -1.
int lightsens_get(lightsens_t* l, int* lux);
// Lux of the high byte of the reading: 2^exponent x mantissa x 0.4, rounded.
int max44007_lux(uint8_t high);
