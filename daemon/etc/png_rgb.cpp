// PNG encoding of RGB images with libpng.
//
// libpng reports errors by longjmp: nothing with a destructor lives in the
// functions that call setjmp.
#include "etc/png_rgb.h"

#include "log/log.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// State that libpng reaches through png_get_io_ptr while encoding into the caller's buffer. The
// first len bytes of out are filled and max is its capacity. overflow records that a write was
// refused for lack of room, so the caller can tell a full buffer from other failures.
struct mem_writer_t {
  uint8_t* out;
  size_t max;
  size_t len;
  int overflow;
};

void mem_write(png_structp png, png_bytep data, png_size_t n) {
  mem_writer_t* w = static_cast<mem_writer_t*>(png_get_io_ptr(png));
  // len never exceeds max, so max - len cannot wrap. A chunk that would pass the end is refused
  // whole, and png_error leaves through quiet_error's longjmp back into encode.
  if (n > w->max - w->len) {
    w->overflow = 1;
    png_error(png, "output buffer full");
  }
  memcpy(w->out + w->len, data, n);
  w->len += n;
}

// Nothing is buffered on the way to memory, so a flush has nothing to do.
void mem_flush(png_structp) {}

// Silences libpng's own printing; the caller logs what failed.
void quiet_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void quiet_warning(png_structp, png_const_charp) {}

// Encodes through the given write function; the stage that failed, or
// nullptr.
const char* encode(const uint8_t* rgb, int w, int h, int level, void* io, png_rw_ptr write_fn,
                   png_flush_ptr flush_fn) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return "[write_png_file] png_create_write_struct failed\n";
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return "[write_png_file] png_create_info_struct failed\n";
  }
  // It is volatile because it changes between setjmp and the longjmp. Each assignment below names
  // the step about to run, and a jump returns the last one set.
  const char* volatile stage = "[write_png_file] Error during init_io\n";
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return stage;
  }
  png_set_write_fn(png, io, write_fn, flush_fn);
  stage = "[write_png_file] Error during writing header\n";
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  stage = "[write_png_file] Error during writing bytes\n";
  // Rows lie w * 3 bytes apart with no padding; for example, row 2 of a 240-wide image starts at
  // byte 1440.
  for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rgb + (size_t)y * (size_t)w * 3));
  stage = "[write_png_file] Error during end of write\n";
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return nullptr;
}

void file_write(png_structp png, png_bytep data, png_size_t n) {
  if (fwrite(data, 1, n, static_cast<FILE*>(png_get_io_ptr(png))) != n) png_error(png, "write failed");
}
void file_flush(png_structp png) { fflush(static_cast<FILE*>(png_get_io_ptr(png))); }

} // namespace

// Each 5- or 6-bit field is shifted into the top of its byte and the low bits stay zero, so white
// 0xFFFF becomes 248, 252, 248 and pure red 0xF800 becomes 248, 0, 0.
void rgb565_to_rgb(uint16_t p, uint8_t out[3]) {
  out[0] = (uint8_t)((p >> 8) & 0xF8);
  out[1] = (uint8_t)((p >> 5) << 2);
  out[2] = (uint8_t)(p << 3);
}

int png_encode_rgb(const uint8_t* rgb, int w, int h, int level, uint8_t* out, size_t max, size_t* len) {
  *len = 0;
  if (!rgb || !out || w <= 0 || h <= 0) return -1;
  mem_writer_t wr = {out, max, 0, 0};
  const char* failed = encode(rgb, w, h, level, &wr, mem_write, mem_flush);
  if (failed) {
    log_error("%s", failed);
    // Only mem_write sets overflow, so this second line is logged only when the buffer ran out.
    if (wr.overflow) log_error("Screenshot does not fit into %zu bytes\n", max);
    return -1;
  }
  *len = wr.len;
  return 0;
}

int png_write_rgb_file(const char* path, const uint8_t* rgb, int w, int h) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return -1;
  const char* failed = encode(rgb, w, h, 3, f, file_write, file_flush);
  // A failed close is reported only when encoding itself succeeded; otherwise the more precise
  // stage from encode is kept.
  if (fclose(f) != 0 && !failed) failed = "[write_png_file] Error during end of write\n";
  // The temporary file is removed on any failure, and whatever already was at path is left
  // untouched.
  if (failed || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
