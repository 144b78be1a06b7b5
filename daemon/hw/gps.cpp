// GPS receiver (u-blox NEO-6 on I2C).
#include "hw/gps.h"

#include "hw/gpio.h"
#include "hw/i2c_emul.h"
#include "log/log.h"

namespace {
constexpr uint8_t REG_COUNT = 0xFD;

// The number of bytes waiting, or -1.
int waiting(gps_t* g) {
  uint8_t b[2];
  if (i2c_read_reg(g->bus, BOARD_ADDR_NEO6, REG_COUNT, b, 2) != 0) return -1;
  // The count comes high byte first, so bytes 0x01 then 0x02 read as 258 waiting bytes. A failed
  // bus read gives -1, which gps_alive and gps_poll treat as an absent or unreadable receiver.
  return b[0] << 8 | b[1];
}
} // namespace

int gps_init(gps_t* g, i2c_t* bus) {
  g->bus = bus;
  g->enabled = 0;
  {
    std::lock_guard<std::mutex> l(g->lock);
    gps_parse_init(&g->rec);
  }
  g->en_gpio = gpio_get_no("/GPS_EN");
  if (g->en_gpio < 0) {
    log_error("GPS enable pin not found!\n");
    return -1;
  }
  return 0;
}

int gps_enable(gps_t* g, int on) {
  g->enabled = on ? 1 : 0;
  if (g->en_gpio < 0) return 0;
  // The line is active low, so switching on drives it to 0. Without the line only the remembered
  // flag changes and 0 is returned.
  return gpio_pin_set(g->en_gpio, on ? 0 : 1);
}

int gps_is_enabled(gps_t* g) {
  if (g->en_gpio < 0) return g->enabled;
  int v = 1;
  // A failed read of the line reports the receiver as off.
  if (gpio_pin_get(g->en_gpio, &v) != 0) return 0;
  return v == 0;
}

int gps_alive(gps_t* g) { return waiting(g) >= 0; }

int gps_poll(gps_t* g, int enabled) {
  int n = -1;
  char buf[GPS_READ_MAX];
  if (enabled) {
    int count = waiting(g);
    if (count == 0) return 0; // nothing new: the last fix stands
    if (count > 0) {
      // A larger backlog is read in blocks of at most GPS_READ_MAX bytes, one block per poll. For
      // example, 1500 waiting bytes give 1024 now and the rest on a later poll.
      n = count < GPS_READ_MAX ? count : GPS_READ_MAX;
      // The register pointer stays on the data stream after the count.
      if (i2c_read(g->bus, BOARD_ADDR_NEO6, (uint8_t*)buf, n) != 0) n = -1;
    }
  }
  std::lock_guard<std::mutex> l(g->lock);
  // With n of 0 (receiver off, unreadable or a failed read) the parser clears comm_valid and
  // fix_valid. The early return on a count of 0 skips this step, so the fix survives a quiet poll.
  gps_parse(&g->rec, buf, n > 0 ? n : 0);
  return n;
}

int gps_get_coords(gps_t* g, gps_coords_t* out) {
  std::lock_guard<std::mutex> l(g->lock);
  return gps_parse_coords(&g->rec, out);
}

void gps_get_rec(gps_t* g, gps_parse_rec_t* out) {
  std::lock_guard<std::mutex> l(g->lock);
  *out = g->rec;
}
