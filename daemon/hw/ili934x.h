// Display controller ILI9340/ILI9341 of the welcome screen, on SPI in
// 3-wire mode: 9-bit words whose top bit tells data (1) from a command (0).
#pragma once

#include "hw/spi.h"

#include <cstdint>

#define ILI934X_WIDTH 320
#define ILI934X_HEIGHT 240
#define ILI934X_BUFFER_BYTES (ILI934X_WIDTH * ILI934X_HEIGHT * 2)
#define ILI934X_SPI_HZ 24000000

#define ILI9341_VARIANT_DEFAULT 0

struct ili934x_t {
  spi_t* spi;
  int backlight_gpio; // -1: not found
};

// Binds the controller on an open SPI device and finds its backlight line;
// -1 when the line is not found (logged), the controller usable anyway.
int ili934x_init(ili934x_t* d, spi_t* spi, const char* backlight_label);
int ili934x_reset(ili934x_t* d);
int ili9340_setup(ili934x_t* d);
// Reset, wake-up, 16-bit pixels, landscape 320 x 240.
int ili9341_setup(ili934x_t* d, int variant);
int ili934x_display_on(ili934x_t* d);
int ili934x_display_off(ili934x_t* d);
int ili934x_backlight_enable(ili934x_t* d, int on);
// Sends a whole 320 x 240 RGB565 buffer (row after row) to the panel.
int ili934x_flip_buffer(ili934x_t* d, const uint16_t* buffer);
void ili934x_deinit(ili934x_t* d);
