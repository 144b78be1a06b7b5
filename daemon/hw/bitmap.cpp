// 24-bit BMP pictures into an RGB565 buffer.
//
// The headers come from a file: every size in them is checked before it
// sizes a buffer or a seek, and the picture is clipped to the buffer.
#include "hw/bitmap.h"

#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

} // namespace

int Bitmap_Draw(uint16_t* buffer, int x, int y, const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    log_write("MAIN", "Error while opening a file %s\n", path);
    return -1;
  }
  uint8_t fh[14], ih[40];
  if (fread(fh, 1, sizeof fh, f) != sizeof fh) {
    log_write("MAIN", "Error while reading a file %s\n", path);
    fclose(f);
    return -1;
  }
  if (fh[0] != 'B' || fh[1] != 'M') {
    log_write("MAIN", "Wrong image format\n");
    fclose(f);
    return 0;
  }
  if (fread(ih, 1, sizeof ih, f) != sizeof ih) {
    log_write("MAIN", "Error while reading a file %s\n", path);
    fclose(f);
    return -1;
  }
  uint32_t offset = le32(fh + 10);
  int32_t width = (int32_t)le32(ih + 4), height = (int32_t)le32(ih + 8);
  int bpp = le16(ih + 14);
  uint32_t compression = le32(ih + 16);
  if (bpp != 24 || compression != 0) {
    log_write("MAIN", "BMP file is in wrong format(BPP: %d!=24 Compression: %u!=0).\n", bpp, compression);
    fclose(f);
    return -1;
  }
  // A negative height is a picture stored top row first.
  bool top_down = height < 0;
  long rows = top_down ? -(long)height : height;
  if (width <= 0 || width > BITMAP_MAX_SIDE || rows <= 0 || rows > BITMAP_MAX_SIDE || offset < sizeof fh + sizeof ih) {
    log_write("MAIN", "BMP file has unusable sizes (%dx%ld, data at %u).\n", (int)width, rows, offset);
    fclose(f);
    return -1;
  }
  if (fseek(f, (long)offset, SEEK_SET) != 0) {
    log_write("MAIN", "Error while reading a file %s\n", path);
    fclose(f);
    return -1;
  }
  // Rows are padded to whole 32-bit words in the file.
  size_t stride = ((size_t)width * 3 + 3) & ~(size_t)3;
  uint8_t* row = static_cast<uint8_t*>(malloc(stride));
  if (!row) {
    fclose(f);
    return -1;
  }
  for (long r = 0; r < rows; ++r) {
    if (fread(row, 1, stride, f) != stride) break; // a short picture ends here
    long py = y + (top_down ? r : rows - 1 - r);
    if (py < 0 || py >= BITMAP_HEIGHT) continue;
    for (int c = 0; c < width; ++c) {
      long px = x + c;
      if (px < 0 || px >= BITMAP_WIDTH) continue;
      uint8_t b = row[3 * c], g = row[3 * c + 1], rd = row[3 * c + 2];
      buffer[py * BITMAP_WIDTH + px] = (uint16_t)((rd & 0xF8) << 8 | (g & 0xFC) << 3 | b >> 3);
    }
  }
  free(row);
  fclose(f);
  return 0;
}
