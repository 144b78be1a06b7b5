// Screenshots of the framebuffer the GUI draws into, as PNG images.
#pragma once

#include <cstddef>
#include <cstdint>

#define SCREENSHOT_FB_PATH "/dev/fb0"
#define SCREENSHOT_WIDTH 240
#define SCREENSHOT_HEIGHT 320
#define SCREENSHOT_FB_BYTES (SCREENSHOT_WIDTH * SCREENSHOT_HEIGHT * 2)

// 0 with the PNG in out and its length in *length; -1 (*length 0) when the
// framebuffer cannot be read, is smaller than a screen, or the image does
// not fit into max bytes.
int screenshot_make(uint8_t* out, size_t* length, size_t max);
