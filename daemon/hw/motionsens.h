// Motion sensor (MPU-9150: accelerometer, gyroscope, temperature, and the
// AK8975 magnetometer reached through the I2C bypass).
#pragma once

#include "hw/i2c.h"

struct motionsensor_t {
  float acc_x, acc_y, acc_z; // g
  float gyr_x, gyr_y, gyr_z; // degrees/s
  float mag_x, mag_y, mag_z; // uT
  int temp;                  // degrees C
};

struct motionsens_t {
  i2c_t* bus;
  int failing; // 1 from a bus error until the next good reading
};

// Wakes the sensor and opens the bypass; 0 or -1.
int motionsens_init(motionsens_t* m, i2c_t* bus);
// Clears out, then 0, or the code of the last reading that failed: -1
// accelerometer, -2 gyroscope, -3 magnetometer, -4 temperature.
int motionsensor_get(motionsens_t* m, motionsensor_t* out);
// A 13-bit magnetometer value as the sensor delivers it, signed.
int ak8975_value(uint16_t raw);
