// Battery fuel gauge (MAX17049) and the charger lines.
#include "hw/batchg.h"

#include "hw/gpio.h"
#include "hw/i2c_emul.h"
#include "log/log.h"

namespace {
// The gauge's registers are read as 16-bit words. The MODE and CMD words are written whole through
// i2c_write_reg16.
constexpr uint8_t REG_VCELL = 0x02, REG_SOC = 0x04, REG_MODE = 0x06, REG_VERSION = 0x08, REG_CRATE = 0x16,
                  REG_CMD = 0xFE;
constexpr uint16_t MODE_QUICK_START = 0x4000, CMD_RESET = 0x5400;

// A gauge that stops answering is logged once, not five times a second.
int bus_error(batchg_t* b, const char* what) {
  // The error is logged only on the first failure. The flag is cleared only at the end of a
  // complete batchg_get_state, so a quick start or reset that succeeds does not re-arm the log.
  if (!b->failing) log_error("%s", what);
  b->failing = 1;
  return -1;
}

int read16(batchg_t* b, uint8_t reg, uint16_t* v) {
  uint8_t r = reg;
  // A register read is two bus transfers: a one-byte write of the register address, then a
  // two-byte read. The first byte received is the high byte of the value.
  if (i2c_write(b->bus, b->addr, &r, 1) != 0) return bus_error(b, "Failed to tx to max17049!\n");
  uint8_t d[2];
  if (i2c_read(b->bus, b->addr, d, 2) != 0) return bus_error(b, "Failed to rx from max17049!\n");
  *v = (uint16_t)(d[0] << 8 | d[1]);
  return 0;
}
} // namespace

// Worked example: raw 24000 gives 24000 * 78.125 = 1875000, divided by 1000 is 1875, doubled is
// 3750 mV.
float max17049_voltage_mv(uint16_t raw) { return (float)(raw * 78.125 / 1000.0 * 2.0); }
// The high byte is whole percent and the low byte is 1/256ths. For example, raw 0x3280 gives 0x32
// = 50 plus 0x80/256 = 0.5, which is 50.5 %.
float max17049_soc_percent(uint16_t raw) { return (float)((raw >> 8) + (raw & 0xFF) / 256.0); }
// The register is taken as signed first. For example, 0xFFF6 is -10, giving -2.08 %/h.
float max17049_rate_percent_h(uint16_t raw) { return (float)((int16_t)raw * 0.208); }

int batchg_init(batchg_t* b, i2c_t* bus) {
  b->bus = bus;
  b->addr = BOARD_ADDR_MAX17049;
  b->failing = 0;
  return 0;
}

int batchg_get_state(batchg_t* b, batchg_state_t* out) {
  uint16_t version, vcell, soc, crate;
  if (read16(b, REG_VERSION, &version) != 0) return -1;
  // A gauge answering with another version is refused without a log and without setting failing.
  if (version != MAX17049_VERSION) return -1;
  if (read16(b, REG_VCELL, &vcell) != 0 || read16(b, REG_SOC, &soc) != 0 || read16(b, REG_CRATE, &crate) != 0)
    return -1;
  out->voltage = max17049_voltage_mv(vcell);
  out->gauge = max17049_soc_percent(soc);
  out->crate = max17049_rate_percent_h(crate);
  int ext = 1, chg = 0;
  // A line that cannot be read counts as "no external power, not charging".
  if (gpio_pin_get(BATCHG_GPIO_EXT_POWER, &ext) != 0) ext = 1;
  if (gpio_pin_get(BATCHG_GPIO_CHARGING, &chg) != 0) chg = 0;
  // The external-power line is active low, so a read of 0 reports ac_status 1.
  out->ac_status = ext ? 0 : 1;
  out->charging = chg ? 1 : 0;
  b->failing = 0;
  return 0;
}

int batchg_quick_start(batchg_t* b) {
  uint16_t mode;
  if (read16(b, REG_MODE, &mode) != 0) {
    log_error("Failed to get MODE register of MAX17049\r\n");
    return -1;
  }
  // MODE is read-modify-written so its other bits are kept. The write is skipped when the read
  // failed.
  if (i2c_write_reg16(b->bus, b->addr, REG_MODE, (uint16_t)(mode | MODE_QUICK_START)) != 0) {
    log_error("Failed to write into MODE register of MAX17049\r\n");
    return -1;
  }
  return 0;
}

int batchg_reset(batchg_t* b) {
  if (i2c_write_reg16(b->bus, b->addr, REG_CMD, CMD_RESET) != 0) {
    log_error("Failed to tx to max17049!\n");
    return -1;
  }
  return 0;
}
