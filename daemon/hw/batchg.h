// Battery fuel gauge (MAX17049) and the charger's two status lines.
#pragma once

#include "hw/i2c.h"

// Charger lines by GPIO number: external power (active low), charging
// (active high).
#define BATCHG_GPIO_EXT_POWER 17
#define BATCHG_GPIO_CHARGING 18
#define MAX17049_VERSION 0x0011

struct batchg_state_t {
  float voltage; // mV
  float gauge;   // state of charge, %
  float crate;   // %/h, negative while discharging
  int ac_status; // 1: external power present
  int charging;  // 1: charging
};

struct batchg_t {
  i2c_t* bus;
  int addr;
  int failing; // 1 from a bus error until the next good reading
};

int batchg_init(batchg_t* b, i2c_t* bus);
// 0 with the reading, -1 on a bus error or a gauge of another version.
int batchg_get_state(batchg_t* b, batchg_state_t* out);
// Restarts the gauge's estimate (MODE quick start); 0 or -1.
int batchg_quick_start(batchg_t* b);
int batchg_reset(batchg_t* b);

// Register conversions.
float max17049_voltage_mv(uint16_t raw);
float max17049_soc_percent(uint16_t raw);
float max17049_rate_percent_h(uint16_t raw);
