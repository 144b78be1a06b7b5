// Screenshots of the framebuffer ("/dev/fb0" under the root; on a PC a
// file of the framebuffer's size stands for it).
#include "etc/screenshot.h"

#include "etc/png_rgb.h"
#include "etc/sysroot.h"
#include "log/log.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bytes the framebuffer behind fd holds, or -1: a mapping larger than
// the device would fault on the first read past its end.
long long framebuffer_bytes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return st.st_size;
  fb_fix_screeninfo fix;
  if (S_ISCHR(st.st_mode) && ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0) return fix.smem_len;
  return -1;
}

} // namespace

int screenshot_make(uint8_t* out, size_t* length, size_t max) {
  *length = 0;
  char path[PATH_MAX];
  if (sysroot_path(SCREENSHOT_FB_PATH, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_error("Error: cannot open framebuffer device\n");
    return -1;
  }
  long long size = framebuffer_bytes(fd);
  if (size < SCREENSHOT_FB_BYTES) {
    log_error("Error: framebuffer holds %lld bytes, a screen needs %d\n", size, SCREENSHOT_FB_BYTES);
    close(fd);
    return -1;
  }
  void* map = mmap(nullptr, SCREENSHOT_FB_BYTES, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    log_error("Error: failed to map framebuffer device to memory\n");
    return -1;
  }
  uint8_t* rgb = static_cast<uint8_t*>(malloc((size_t)SCREENSHOT_WIDTH * SCREENSHOT_HEIGHT * 3));
  if (!rgb) {
    munmap(map, SCREENSHOT_FB_BYTES);
    return -1;
  }
  const uint8_t* px = static_cast<const uint8_t*>(map);
  for (int i = 0; i < SCREENSHOT_WIDTH * SCREENSHOT_HEIGHT; ++i) {
    // The framebuffer holds the CPU's (little-endian) 16-bit pixels.
    uint16_t p = (uint16_t)(px[2 * i] | px[2 * i + 1] << 8);
    rgb565_to_rgb(p, rgb + 3 * i);
  }
  munmap(map, SCREENSHOT_FB_BYTES);
  size_t len = 0;
  int rc = png_encode_rgb(rgb, SCREENSHOT_WIDTH, SCREENSHOT_HEIGHT, 3, out, max, &len);
  free(rgb);
  if (rc == 0) *length = len;
  return rc;
}
