// Motion sensor (MPU-9150 and its magnetometer).
#include "hw/motionsens.h"

#include "hw/i2c_emul.h"
#include "log/log.h"

#include <cstring>
#include <unistd.h>

namespace {
// Bus errors are logged once per outage, not five times a second.
void bus_error(const motionsens_t* m, const char* what) {
  // Reads the failing flag as it stood before this reading, since motionsensor_get updates it only
  // at the end.
  if (!m->failing) log_error("%s", what);
}

constexpr int MPU = BOARD_ADDR_MPU9150, MAG = BOARD_ADDR_AK8975;
// A raw 16384 reads as 1.0 g, the emulated board's value for lying flat.
constexpr double ACC_SCALE = 6.103515625e-5; // 1/16384 g per step
// Raw steps per degree/s: a raw 262 gives 2.0.
constexpr double GYR_DIV = 131.0;
constexpr double MAG_SCALE = 0.3;
constexpr int MAG_POLLS = 100;

// Reads n (at most 3) big-endian signed 16-bit values from consecutive registers starting at reg:
// one transfer selects the register, a second reads 2n bytes.
int read_be3(motionsens_t* m, uint8_t reg, int16_t v[3], int n) {
  uint8_t b[6];
  if (i2c_write(m->bus, MPU, &reg, 1) != 0) {
    bus_error(m, "Failed to tx to mpu9150!\n");
    return -1;
  }
  if (i2c_read(m->bus, MPU, b, 2 * n) != 0) {
    bus_error(m, "Failed to rx from mpu9150!\n");
    return -1;
  }
  for (int i = 0; i < n; ++i) v[i] = (int16_t)(b[2 * i] << 8 | b[2 * i + 1]);
  return 0;
}

int read_mag(motionsens_t* m, float out[3]) {
  // Writing 1 to mode register 10 starts one measurement; the mode reads back 0 when it is done,
  // and it is polled up to 100 times, 100 us apart.
  if (i2c_write_reg8(m->bus, MAG, 10, 1) != 0) {
    bus_error(m, "Failed to tx to ak8975!\n");
    return -1;
  }
  uint8_t mode = 1;
  for (int i = 0; i < MAG_POLLS && mode != 0; ++i) {
    if (i2c_read_reg(m->bus, MAG, 10, &mode, 1) != 0) {
      bus_error(m, "Failed to rx from ak8975!\n");
      return -1;
    }
    if (mode != 0) usleep(100);
  }
  uint8_t b[6];
  if (i2c_read_reg(m->bus, MAG, 3, b, 6) != 0) {
    bus_error(m, "Failed to rx from ak8975!\n");
    return -1;
  }
  // The data registers are little-endian, low byte first, at 0.3 uT per step.
  for (int k = 0; k < 3; ++k) out[k] = (float)(ak8975_value((uint16_t)(b[2 * k] | b[2 * k + 1] << 8)) * MAG_SCALE);
  return 0;
}
} // namespace

// Example: 0xFFFF has top bits set, so 4095 - 4096 = -1; 0x0100 gives 256.
int ak8975_value(uint16_t raw) { return (raw & 0xF000) ? (int)(raw & 0x0FFF) - 4096 : (int)raw; }

int motionsens_init(motionsens_t* m, i2c_t* bus) {
  m->bus = bus;
  m->failing = 0;
  // Writing 2 to register 55 sets the bypass bit; the magnetometer must have it before it answers
  // on the bus.
  if (i2c_write_reg8(bus, MPU, 107, 0) != 0 || i2c_write_reg8(bus, MPU, 108, 0) != 0 ||
      i2c_write_reg8(bus, MPU, 28, 1) != 0 || i2c_write_reg8(bus, MPU, 55, 2) != 0) {
    bus_error(m, "Failed to tx to mpu9150!\n");
    return -1;
  }
  return 0;
}

int motionsensor_get(motionsens_t* m, motionsensor_t* out) {
  memset(out, 0, sizeof *out);
  int rc = 0;
  int16_t v[3];
  if (read_be3(m, 59, v, 3) == 0) {
    out->acc_x = (float)(v[0] * ACC_SCALE);
    out->acc_y = (float)(v[1] * ACC_SCALE);
    out->acc_z = (float)(v[2] * ACC_SCALE);
  } else {
    rc = -1;
  }
  if (read_be3(m, 67, v, 3) == 0) {
    out->gyr_x = (float)(v[0] / GYR_DIV);
    out->gyr_y = (float)(v[1] / GYR_DIV);
    out->gyr_z = (float)(v[2] / GYR_DIV);
  } else {
    rc = -2;
  }
  float mag[3];
  if (read_mag(m, mag) == 0) {
    out->mag_x = mag[0];
    out->mag_y = mag[1];
    out->mag_z = mag[2];
  } else {
    rc = -3;
  }
  // Example: a raw -3400 gives -10 + 35 = 25 degrees C.
  if (read_be3(m, 65, v, 1) == 0)
    out->temp = (int)(v[0] / 340.0 + 35);
  else
    rc = -4;
  // failing is updated only here, after all four reads, so one bad cycle logs each message at most
  // once.
  m->failing = rc != 0;
  return rc;
}
