// Configuration port of the FPGA.
#include "hw/fpga_cfg.h"

#include "log/log.h"
#include "hw/gpio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Serves both as the file read size and as the largest SPI transfer. The header and its four text
// fields must fit in the first block read.
constexpr int BLOCK = 4096;
// Leading bytes that every accepted file must match byte for byte.
constexpr uint8_t BIT_HEADER[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
// INIT_B answers PROG_B within a few milliseconds on a live array; a line
// that does not is a dead board, not a reason to hang the task.
constexpr long long INITB_WAIT_US = 500000;
// Clocks the array may need after the data before DONE rises.
constexpr int MAX_DONE_CLOCK_BYTES = 65536;

// A monotonic clock keeps wall-clock changes from stretching or cutting the INIT_B deadline.
long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A null finish means no stop can be requested.
bool stop(const std::atomic<int>* finish) { return finish && finish->load(); }

// Waits while INIT_B reads `level`: 0 when it changed, 1 on a time-out or a
// read error, 2 on a stop request.
int wait_initb_not(fpga_cfg_t* c, int level, const std::atomic<int>* finish) {
  long long deadline = now_us() + INITB_WAIT_US;
  for (;;) {
    int v = 0;
    if (gpio_pin_get(c->pin_initb, &v) != 0) return 1;
    if (v != level) return 0;
    if (stop(finish)) return 2;
    if (now_us() > deadline) return 1;
    // Polling every 100 µs gives at most about 5000 reads before the 500 ms deadline.
    usleep(100);
  }
}

// Sends data in pieces of at most BLOCK bytes and throws away the received bytes. It fails on the
// first short transfer. A len of 0 sends nothing and returns 0.
int send(fpga_cfg_t* c, const uint8_t* data, int len) {
  static thread_local uint8_t rx[BLOCK];
  while (len > 0) {
    int n = len > BLOCK ? BLOCK : len;
    if (spi_txrx(c->spi, data, rx, n, c->baud_rate, 8) != n) return -1;
    data += n;
    len -= n;
  }
  return 0;
}

// Reads a field of key byte, 16-bit big-endian length and text; the text
// must end within the block and within its length.
int read_field(const uint8_t* buf, int n, int* pos, char* text, size_t text_size) {
  // The key byte is never checked. Example: key, 0x00, 0x04, 'a', 'b', 'c', 0 at pos 0 gives len
  // 4, text "abc" and a final pos of 7. A zero length, a field running past n, or text without a
  // closing NUL all return -1.
  if (*pos + 3 > n) return -1;
  int len = (buf[*pos + 1] << 8) | buf[*pos + 2];
  *pos += 3;
  if (len == 0 || *pos + len > n) return -1;
  const uint8_t* t = buf + *pos;
  if (t[len - 1] != 0) return -1;
  // Text that does not fit is cut to text_size-1 bytes and then terminated.
  size_t n_copy = (size_t)len < text_size ? (size_t)len : text_size - 1;
  memcpy(text, t, n_copy);
  text[n_copy] = 0;
  *pos += len;
  return 0;
}

} // namespace

// Every field is filled before any check. A missing line is reported in the order DONE, INIT_B,
// PROG_B.
int fpga_cfg_init(fpga_cfg_t* fpga_cfg, spi_t* spi, const char* pin_initb, const char* pin_done,
                  const char* pin_progb, int baud_rate) {
  fpga_cfg->spi = spi;
  fpga_cfg->baud_rate = baud_rate;
  fpga_cfg->pin_done = gpio_get_no(pin_done);
  fpga_cfg->pin_initb = gpio_get_no(pin_initb);
  fpga_cfg->pin_progb = gpio_get_no(pin_progb);
  if (fpga_cfg->pin_done < 0) {
    log_error("Pin DONE not found!\n");
    return -1;
  }
  if (fpga_cfg->pin_initb < 0) {
    log_error("Pin INITB not found!\n");
    return -1;
  }
  if (fpga_cfg->pin_progb < 0) {
    log_error("Pin PROGB not found!\n");
    return -1;
  }
  return 0;
}

// PROG_B is held low for about 10 µs. If the first write fails, the line is not raised again.
int fpga_cfg_reset(fpga_cfg_t* fpga_cfg) {
  if (gpio_pin_set(fpga_cfg->pin_progb, 0) != 0) return -1;
  usleep(10);
  return gpio_pin_set(fpga_cfg->pin_progb, 1);
}

int fpga_cfg_is_configured(fpga_cfg_t* fpga_cfg) {
  int v = 0;
  if (gpio_pin_get(fpga_cfg->pin_done, &v) != 0) return -1;
  return v;
}

int fpga_cfg_configure(fpga_cfg_t* fpga_cfg, const char* bitfile, const char* deviceid,
                       const std::atomic<int>* finish) {
  FILE* f = fopen(bitfile, "rb");
  if (!f) {
    log_error("FPGA configure open file '%s' failed!\n", bitfile);
    return 1;
  }
  log_write("FPGA_CFG", "Parsing bitstream '%s'.\n", bitfile);
  static thread_local uint8_t buf[BLOCK];
  int result = 0;
  bool first = true;
  for (;;) {
    if (stop(finish)) break;
    // Only the first block is parsed; every later block is sent whole.
    int n = (int)fread(buf, 1, BLOCK, f);
    if (n <= 0) break;
    int start = 0;
    if (first) {
      first = false;
      if (n < (int)sizeof BIT_HEADER || memcmp(buf, BIT_HEADER, sizeof BIT_HEADER) != 0) {
        log_error("FPGA .bit file header error!\n");
        result = 1;
        break;
      }
      int pos = sizeof BIT_HEADER;
      char design[256], part[256], date[64], time_[64];
      if (read_field(buf, n, &pos, design, sizeof design) != 0 || read_field(buf, n, &pos, part, sizeof part) != 0 ||
          read_field(buf, n, &pos, date, sizeof date) != 0 || read_field(buf, n, &pos, time_, sizeof time_) != 0 ||
          pos + 5 > n) {
        log_error("FPGA .bit file header error!\n");
        result = 1;
        break;
      }
      // The device check comes before PROG_B is touched, so -1 leaves the array as it was.
      if (strcmp(part, deviceid) != 0) {
        log_error("FPGA device id error (%s vs %s)!\n", part, deviceid);
        result = -1;
        break;
      }
      start = pos + 5;
      // Into configuration mode: PROG_B low until INIT_B follows, then
      // high until the array is ready for data.
      if (gpio_pin_set(fpga_cfg->pin_progb, 0) != 0) {
        result = 1;
        break;
      }
      usleep(1);
      // Waits for INIT_B to go low. PROG_B is released even when that wait failed. A failed
      // release turns a success into 1 but keeps a stop (2). INIT_B is awaited high only after it
      // went low.
      int w = wait_initb_not(fpga_cfg, 1, finish);
      if (gpio_pin_set(fpga_cfg->pin_progb, 1) != 0) w = w ? w : 1;
      if (w == 0) w = wait_initb_not(fpga_cfg, 0, finish);
      // A stop leaves result at 0, so the function reports no error.
      if (w == 2) break;
      if (w != 0) {
        log_error("FPGA configuration failed, INIT_B does not answer PROG_B!\n");
        result = 1;
        break;
      }
      usleep(5);
      log_write("FPGA_CFG", "Sending bitstream");
    }
    if (send(fpga_cfg, buf + start, n - start) != 0) {
      log_error("FPGA configuration failed, SPI transfer error!\n");
      result = 1;
      break;
    }
    log_append("FPGA_CFG", ".");
    int initb = 0;
    // INIT_B is checked after each block; a low level ends the load with 1.
    if (gpio_pin_get(fpga_cfg->pin_initb, &initb) != 0 || !initb) {
      log_error("FPGA configuration failed, INIT low during bitstream send!\n");
      result = 1;
      break;
    }
  }
  // first is still true only when no block was read, meaning the file is empty. The stop test
  // keeps an early stop from being reported as a header error.
  if (first && result == 0 && !stop(finish)) { // empty file
    log_error("FPGA .bit file header error!\n");
    result = 1;
  }
  fclose(f);
  if (result != 0 || stop(finish)) return result;

  static const uint8_t ff = 0xFF;
  // Clocks single 0xFF bytes until DONE rises, INIT_B drops, a line cannot be read, a send fails,
  // or 65536 bytes have gone. DONE alone then decides the result.
  for (int extra = 0;; ++extra) {
    int done = 0, initb = 0;
    if (gpio_pin_get(fpga_cfg->pin_done, &done) != 0 || gpio_pin_get(fpga_cfg->pin_initb, &initb) != 0) break;
    if (done || !initb || extra >= MAX_DONE_CLOCK_BYTES || stop(finish)) break;
    if (send(fpga_cfg, &ff, 1) != 0) break;
  }
  // A stop during the extra clocks returns 0 without checking DONE.
  if (stop(finish)) return 0;
  log_append("FPGA_CFG", "\n");
  if (fpga_cfg_is_configured(fpga_cfg) == 1) {
    log_write("FPGA_CFG", "Configured.\n");
    return 0;
  }
  log_error("FPGA configuration failed, DONE not high!\n");
  return 1;
}
