// Display controller ILI9340/ILI9341.
#include "hw/ili934x.h"

#include "hw/gpio.h"
#include "log/log.h"

#include <unistd.h>

namespace {

constexpr uint8_t SWRESET = 0x01, SLPOUT = 0x11, DISPOFF = 0x28, DISPON = 0x29, CASET = 0x2A, PASET = 0x2B,
                  RAMWR = 0x2C, MADCTL = 0x36, COLMOD = 0x3A;
// Row/column exchange and BGR order: landscape with the connector on the
// left, as the instrument holds the panel.
constexpr uint8_t MADCTL_LANDSCAPE = 0x28;
constexpr uint8_t COLMOD_16BIT = 0x55;
// Set on every data word; command words leave it clear. E.g. the data byte 0x55 goes out as 0x155.
constexpr uint16_t DATA_BIT = 0x100;
// spidev's default buffer holds 4096 bytes: 2048 nine-bit words.
constexpr int CHUNK_WORDS = 2048;

// Sends n words in runs of at most CHUNK_WORDS, two bytes per 9-bit word on the wire, and discards
// the received words; returns -1 once deinit has cleared spi.
int send_words(ili934x_t* d, const uint16_t* w, int n) {
  if (!d->spi) return -1;
  uint16_t rx[CHUNK_WORDS];
  for (int at = 0; at < n; at += CHUNK_WORDS) {
    int k = n - at < CHUNK_WORDS ? n - at : CHUNK_WORDS;
    if (spi_txrx(d->spi, w + at, rx, k * 2, ILI934X_SPI_HZ, 9) < 0) return -1;
  }
  return 0;
}

// w holds the command plus at most 15 data bytes, hence the limit.
int command(ili934x_t* d, uint8_t cmd, const uint8_t* data = nullptr, int n = 0) {
  uint16_t w[16];
  if (n > 15) return -1;
  w[0] = cmd;
  for (int i = 0; i < n; ++i) w[1 + i] = (uint16_t)(DATA_BIT | data[i]);
  return send_words(d, w, n + 1);
}

// Column and page ranges go big-endian, start then end; e.g. columns 0..319 send 00 00 01 3F. The
// || stops before PASET when CASET fails.
int window(ili934x_t* d, int x0, int y0, int x1, int y1) {
  uint8_t c[4] = {(uint8_t)(x0 >> 8), (uint8_t)x0, (uint8_t)(x1 >> 8), (uint8_t)x1};
  uint8_t p[4] = {(uint8_t)(y0 >> 8), (uint8_t)y0, (uint8_t)(y1 >> 8), (uint8_t)y1};
  return command(d, CASET, c, 4) || command(d, PASET, p, 4) ? -1 : 0;
}

} // namespace

int ili934x_init(ili934x_t* d, spi_t* spi, const char* backlight_label) {
  d->spi = spi;
  d->backlight_gpio = gpio_get_no(backlight_label);
  if (d->backlight_gpio < 0) {
    log_error("Backlight enable enable pin not found!\n");
    return -1;
  }
  return 0;
}

int ili934x_reset(ili934x_t* d) {
  if (command(d, SWRESET) != 0) return -1;
  usleep(5000);
  return 0;
}

int ili9340_setup(ili934x_t* d) { return ili9341_setup(d, ILI9341_VARIANT_DEFAULT); }

int ili9341_setup(ili934x_t* d, int) {
  if (ili934x_reset(d) != 0 || command(d, SLPOUT) != 0) return -1;
  usleep(120000); // the controller needs this long after waking
  uint8_t madctl = MADCTL_LANDSCAPE, colmod = COLMOD_16BIT;
  if (command(d, MADCTL, &madctl, 1) != 0 || command(d, COLMOD, &colmod, 1) != 0) return -1;
  return 0;
}

int ili934x_display_on(ili934x_t* d) { return command(d, DISPON); }
int ili934x_display_off(ili934x_t* d) { return command(d, DISPOFF); }

int ili934x_backlight_enable(ili934x_t* d, int on) {
  if (d->backlight_gpio < 0) return -1;
  return gpio_pin_set(d->backlight_gpio, on ? 1 : 0);
}

// Each pixel becomes two data words, high byte first, so a chunk carries 1024 pixels and the 76800
// pixels of a frame take 75 chunks.
int ili934x_flip_buffer(ili934x_t* d, const uint16_t* buffer) {
  if (window(d, 0, 0, ILI934X_WIDTH - 1, ILI934X_HEIGHT - 1) != 0 || command(d, RAMWR) != 0) return -1;
  uint16_t w[CHUNK_WORDS];
  const int pixels = ILI934X_WIDTH * ILI934X_HEIGHT;
  for (int at = 0; at < pixels; at += CHUNK_WORDS / 2) {
    int k = pixels - at < CHUNK_WORDS / 2 ? pixels - at : CHUNK_WORDS / 2;
    for (int i = 0; i < k; ++i) {
      w[2 * i] = (uint16_t)(DATA_BIT | buffer[at + i] >> 8);
      w[2 * i + 1] = (uint16_t)(DATA_BIT | (buffer[at + i] & 0xFF));
    }
    if (send_words(d, w, 2 * k) != 0) return -1;
  }
  return 0;
}

// Later commands then fail in send_words.
void ili934x_deinit(ili934x_t* d) { d->spi = nullptr; }
