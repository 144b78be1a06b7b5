// PNG encoding of 8-bit RGB images (libpng), into memory or a file.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes w x h pixels of rgb (3 bytes each, rows top to bottom) into out,
// at most max bytes; 0 with the length in *len, or -1 (*len 0) when the
// encoder fails or the image does not fit (the reason logged).
int png_encode_rgb(const uint8_t* rgb, int w, int h, int level, uint8_t* out, size_t max, size_t* len);
// Writes the image to path (through a temporary file, so a reader never
// sees half of it); 0 or -1.
int png_write_rgb_file(const char* path, const uint8_t* rgb, int w, int h);
// RGB565 pixel to 8-bit red, green, blue.
void rgb565_to_rgb(uint16_t p, uint8_t out[3]);
