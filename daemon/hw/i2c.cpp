// The I2C seam and its Linux back end (i2c-dev).
#include "hw/i2c.h"

#include "etc/sysroot.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// This is nullptr until i2c_use is called, and i2c_get then falls back to the Linux back end.
std::atomic<const i2c_ops_t*> current{nullptr};

int linux_open(int bus) {
  char node[32], path[PATH_MAX];
  snprintf(node, sizeof node, "/dev/i2c-%d", bus);
  if (sysroot_path(node, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  // 0 means "not open" to the callers, so a descriptor 0 is moved away.
  if (fd == 0) {
    // This gives the lowest free descriptor of at least 1. A failed dup leaves -1, so the open
    // fails.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  return fd < 0 ? -1 : fd;
}

int linux_transfer(int fd, int addr, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_len) {
  i2c_msg msgs[2];
  int n = 0;
  // A write and a read go as two messages of one I2C_RDWR call, so the read follows the write
  // without a stop in between.
  if (tx_len > 0) msgs[n++] = {(uint16_t)addr, 0, (uint16_t)tx_len, const_cast<uint8_t*>(tx)};
  if (rx_len > 0) msgs[n++] = {(uint16_t)addr, I2C_M_RD, (uint16_t)rx_len, rx};
  if (n == 0) return 0;
  i2c_rdwr_ioctl_data data = {msgs, (uint32_t)n};
  // Success requires the kernel to report every message done. A transfer with no bytes either way
  // does nothing and returns 0.
  return ioctl(fd, I2C_RDWR, &data) == n ? 0 : -1;
}

void linux_close(int fd) { close(fd); }

const i2c_ops_t linux_ops = {"linux", linux_open, linux_transfer, linux_close};

// One message of an i2c-dev transfer carries at most this many bytes.
constexpr int MAX_MSG = 8192;

} // namespace

const i2c_ops_t* i2c_linux() { return &linux_ops; }
void i2c_use(const i2c_ops_t* ops) { current.store(ops ? ops : &linux_ops); }
const i2c_ops_t* i2c_get() {
  const i2c_ops_t* ops = current.load();
  return ops ? ops : &linux_ops;
}

int i2c_init(i2c_t* i2c, int bus) {
  i2c->bus = bus;
  // An fd of 0 marks the bus as not open before the open is tried.
  i2c->fd = 0;
  int fd = i2c_get()->open(bus);
  // A descriptor of 0 is also treated as a failure.
  if (fd <= 0) return -1;
  i2c->fd = fd;
  return 0;
}

void i2c_deinit(i2c_t* i2c) {
  if (i2c->fd > 0) i2c_get()->close(i2c->fd);
  // Resetting fd makes a second deinit do nothing.
  i2c->fd = 0;
}

namespace {
int xfer(i2c_t* i2c, int addr, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_len) {
  // A null record, a bus not opened, or a length outside 0..MAX_MSG is rejected before any I/O.
  if (!i2c || i2c->fd <= 0 || tx_len < 0 || rx_len < 0 || tx_len > MAX_MSG || rx_len > MAX_MSG) return -1;
  return i2c_get()->transfer(i2c->fd, addr, tx, tx_len, rx, rx_len);
}
} // namespace

int i2c_write(i2c_t* i2c, int addr, const uint8_t* data, int len) { return xfer(i2c, addr, data, len, nullptr, 0); }

int i2c_read(i2c_t* i2c, int addr, uint8_t* data, int len) { return xfer(i2c, addr, nullptr, 0, data, len); }

int i2c_read_reg(i2c_t* i2c, int addr, uint8_t reg, uint8_t* data, int len) {
  // The register address and the read go as two separate transfers, not one combined call.
  if (i2c_write(i2c, addr, &reg, 1) != 0) return -1;
  return i2c_read(i2c, addr, data, len);
}

int i2c_read_reg16(i2c_t* i2c, int addr, uint8_t reg, uint16_t* value) {
  uint8_t b[2];
  if (i2c_read_reg(i2c, addr, reg, b, 2) != 0) return -1;
  *value = (uint16_t)(b[0] << 8 | b[1]);
  return 0;
}

int i2c_write_reg16(i2c_t* i2c, int addr, uint8_t reg, uint16_t value) {
  // The register goes first, then the high and low bytes, so 0x1234 goes out as reg, 0x12, 0x34.
  uint8_t b[3] = {reg, (uint8_t)(value >> 8), (uint8_t)value};
  return i2c_write(i2c, addr, b, 3);
}

int i2c_write_reg8(i2c_t* i2c, int addr, uint8_t reg, uint8_t value) {
  uint8_t b[2] = {reg, value};
  return i2c_write(i2c, addr, b, 2);
}
