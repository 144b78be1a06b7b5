// Ambient-light sensor (MAX44007).
#include "hw/lightsens.h"

#include "hw/i2c_emul.h"
#include "log/log.h"

#include <cmath>
#include <initializer_list>

// Example: 0x6A gives exponent 6 and mantissa 10, so 10 x 64 x 0.4 = 256 lux; 0xFF gives 15 x
// 32768 x 0.4 = 196608.
int max44007_lux(uint8_t high) {
  int exponent = high >> 4, mantissa = high & 0x0F;
  return (int)std::lround(std::ldexp((double)mantissa, exponent) * 0.4);
}

int lightsens_init(lightsens_t* l, i2c_t* bus) {
  l->bus = bus;
  l->addr = 0;
  l->failing = 0;
  // The first address that acknowledges a one-byte read is kept; when neither does, addr stays 0
  // and lightsens_get refuses.
  for (int addr : {BOARD_ADDR_MAX44007_ALT, BOARD_ADDR_MAX44007}) {
    uint8_t b;
    if (i2c_read(bus, addr, &b, 1) == 0) {
      l->addr = addr;
      return 0;
    }
  }
  log_error("Light sensor not found!\n");
  return -1;
}

int lightsens_get(lightsens_t* l, int* lux) {
  if (!l->addr) return -1;
  uint8_t reg = 0x03, high;
  const char* error = nullptr;
  // Register 0x03 is selected in one transfer, and its byte is read in a second.
  if (i2c_write(l->bus, l->addr, &reg, 1) != 0)
    error = "Failed to tx to max44007!\n";
  else if (i2c_read(l->bus, l->addr, &high, 1) != 0)
    error = "Failed to rx from max44007!\n";
  if (error) {
    // Logged once per outage, not five times a second.
    if (!l->failing) log_error("%s", error);
    l->failing = 1;
    return -1;
  }
  l->failing = 0;
  *lux = max44007_lux(high);
  return 0;
}
