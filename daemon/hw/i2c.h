// The I2C seam: the buses of the slow peripherals (sensors, LED driver,
// fuel gauge, GPS receiver).
//
// The Linux back end drives i2c-dev ("/dev/i2c-%d" under the root); the
// emulated board answers the same calls from register models of its
// devices, so the drivers run unchanged on the instrument, on a PC and in
// tests. The back end is chosen once at start, before the supervisor runs.
#pragma once

#include <cstdint>

struct i2c_ops_t {
  const char* name;
  // A descriptor > 0 for the bus; -1 when the bus is absent.
  int (*open)(int bus);
  // One transaction with the device at the 7-bit address: tx_len bytes
  // written, then (repeated start) rx_len bytes read; either may be 0.
  // 0, or -1 when the device does not acknowledge or the bus fails.
  int (*transfer)(int fd, int addr, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_len);
  void (*close)(int fd);
};

const i2c_ops_t* i2c_linux();
// Selects the back end used from now on (nullptr: the Linux one).
void i2c_use(const i2c_ops_t* ops);
const i2c_ops_t* i2c_get();

struct i2c_t {
  int fd; // 0: not open
  int bus;
};

// 0, or -1 when the bus cannot be opened.
int i2c_init(i2c_t* i2c, int bus);
void i2c_deinit(i2c_t* i2c);
// 0, or -1 (also when the bus is not open or a length is negative).
int i2c_write(i2c_t* i2c, int addr, const uint8_t* data, int len);
int i2c_read(i2c_t* i2c, int addr, uint8_t* data, int len);
// Writes the register number, then reads len bytes in a second transfer.
int i2c_read_reg(i2c_t* i2c, int addr, uint8_t reg, uint8_t* data, int len);
// A 16-bit big-endian register; 0 or -1.
int i2c_read_reg16(i2c_t* i2c, int addr, uint8_t reg, uint16_t* value);
int i2c_write_reg16(i2c_t* i2c, int addr, uint8_t reg, uint16_t value);
int i2c_write_reg8(i2c_t* i2c, int addr, uint8_t reg, uint8_t value);
