// The emulated display panel (ILI9341 model).
#include "hw/panel_emul.h"

#include "etc/png_rgb.h"
#include "hw/display.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct panel_t {
  std::mutex lock;
  const hwio_ops_t* next = nullptr;
  bool active = false;
  // Each open returns a fresh eventfd as a handle; p_spi_close removes it and closes it, and
  // panel_emul_stop closes any still listed.
  std::vector<int> fds; // descriptors handed out for the panel's bus
  std::string png_path;
  uint8_t cmd = 0;
  // Counts data bytes since the last command byte; CASET and PASET act on the fourth.
  int arg = 0; // data bytes of the current command so far
  uint8_t args[4] = {};
  uint8_t madctl = 0;
  bool display_on = false;
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0; // window, as set
  int wx = 0, wy = 0;                 // write position
  // -1 while no byte is pending; otherwise the high byte, waiting for the low one.
  int half = -1;                      // first byte of a pixel
  // Always 320*240 entries; width() decides whether a row is 240 or 320 pixels long.
  std::vector<uint16_t> gram;         // in the orientation set by MADCTL
  int frames = 0;
};

panel_t panel;

constexpr uint8_t MV = 0x20;
// The MADCTL MV bit swaps rows and columns: with it set, the panel is 320 wide and 240 high.
int width() { return panel.madctl & MV ? 320 : 240; }
int height() { return panel.madctl & MV ? 240 : 320; }

void render() {
  int w = width(), h = height();
  // With the display off, the image stays all zero (black), whatever the frame memory holds.
  std::vector<uint8_t> rgb((size_t)w * h * 3, 0);
  if (panel.display_on)
    for (int i = 0; i < w * h; ++i) rgb565_to_rgb(panel.gram[(size_t)i], &rgb[3 * (size_t)i]);
  // Only a file that was written counts as a frame.
  if (png_write_rgb_file(panel.png_path.c_str(), rgb.data(), w, h) == 0) panel.frames++;
}

void pixel(uint16_t p) {
  int w = width(), h = height();
  // Pixels outside the panel are dropped, but the write position still advances, so the window's
  // shape is kept.
  if (panel.wx < w && panel.wy < h && panel.wx >= 0 && panel.wy >= 0) panel.gram[(size_t)(panel.wy * w + panel.wx)] = p;
  // Scans the window row by row: past x1 it goes back to x0 on the next row; past y1 it goes back
  // to the window's top-left corner.
  if (++panel.wx > panel.x1) {
    panel.wx = panel.x0;
    if (++panel.wy > panel.y1) {
      panel.wy = panel.y0;
      if (panel.display_on) render(); // a whole frame has arrived
    }
  }
}

void data(uint8_t b) {
  switch (panel.cmd) {
  case 0x2A: // CASET
  case 0x2B: // PASET
    if (panel.arg < 4) panel.args[panel.arg] = b;
    if (++panel.arg == 4) {
      // Start and end are big-endian: bytes 00 00 00 EF give a = 0 and e = 239.
      int a = panel.args[0] << 8 | panel.args[1], e = panel.args[2] << 8 | panel.args[3];
      if (panel.cmd == 0x2A) panel.x0 = a, panel.x1 = e;
      else panel.y0 = a, panel.y1 = e;
    }
    break;
  case 0x36: // MADCTL
    panel.madctl = b;
    break;
  case 0x2C: // RAMWR
    // Pixels arrive high byte first: 0xF8 then 0x00 stores 0xF800.
    if (panel.half < 0) {
      panel.half = b;
    } else {
      pixel((uint16_t)(panel.half << 8 | b));
      panel.half = -1;
    }
    break;
  default:
    break;
  }
}

void command(uint8_t c) {
  panel.cmd = c;
  // A command restarts the argument count, so a short argument list never runs into the next
  // command.
  panel.arg = 0;
  switch (c) {
  // Reset turns the display off and clears MADCTL, but keeps the frame memory and the window.
  case 0x01: // SWRESET
    panel.display_on = false;
    panel.madctl = 0;
    break;
  // Display off: the PNG is written again, all black.
  case 0x28:
    panel.display_on = false;
    render();
    break;
  // Display on: the current frame memory is rendered at once.
  case 0x29:
    panel.display_on = true;
    render();
    break;
  case 0x2C:
    // A memory write starts at the window's top-left corner and drops any half pixel.
    panel.wx = panel.x0;
    panel.wy = panel.y0;
    panel.half = -1;
    break;
  default:
    break;
  }
}

bool ours(int fd) {
  for (int f : panel.fds)
    if (f == fd) return true;
  return false;
}

int p_spi_open(int bus, int cs) {
  std::lock_guard<std::mutex> g(panel.lock);
  // Other buses and chip selects, and every call made after stop, go to the back end that was in
  // use before.
  if (!panel.active || bus != DISPLAY_SPI_BUS || cs != DISPLAY_SPI_CS) return panel.next->spi_open(bus, cs);
  int fd = eventfd(0, EFD_CLOEXEC);
  // A descriptor 0 is moved elsewhere, because spi_init treats 0 as "not open" and refuses it.
  if (fd == 0) {
    int moved = dup(fd);
    close(fd);
    fd = moved;
  }
  if (fd > 0) panel.fds.push_back(fd);
  return fd;
}

int p_spi_configure(int fd, char mode, int hz) {
  {
    std::lock_guard<std::mutex> g(panel.lock);
    // The panel's handles need no mode or speed.
    if (ours(fd)) return 0;
  }
  return panel.next->spi_configure(fd, mode, hz);
}

int p_spi_transfer(int fd, const void* tx, void* rx, int len, int hz, int bits) {
  std::unique_lock<std::mutex> g(panel.lock);
  if (!ours(fd) || !panel.active) {
    g.unlock();
    return panel.next->spi_transfer(fd, tx, rx, len, hz, bits);
  }
  // Only 9-bit words are accepted, two bytes each, so len must be even and positive.
  if (bits != 9 || len <= 0 || len % 2) return -1;
  const uint16_t* w = static_cast<const uint16_t*>(tx);
  for (int i = 0; i < len / 2; ++i) {
    // Bit 8 marks a data byte: 0x12C is data 0x2C, while 0x02C is the RAMWR command.
    if (w[i] & 0x100) data((uint8_t)w[i]);
    else command((uint8_t)w[i]);
  }
  // The panel returns nothing it can read back; rx is zero-filled.
  if (rx) memset(rx, 0, (size_t)len);
  return len;
}

void p_spi_close(int fd) {
  std::unique_lock<std::mutex> g(panel.lock);
  for (size_t i = 0; i < panel.fds.size(); ++i)
    if (panel.fds[i] == fd) {
      panel.fds.erase(panel.fds.begin() + (long)i);
      close(fd);
      return;
    }
  // A handle not in the list belongs to the back end, which is called without the panel's lock
  // held.
  g.unlock();
  panel.next->spi_close(fd);
}

int p_gpio_find(const char* label) { return panel.next->gpio_find(label); }
int p_gpio_set(int gpio, int v) { return panel.next->gpio_set(gpio, v); }
int p_gpio_get(int gpio, int* v) { return panel.next->gpio_get(gpio, v); }
int p_gpio_set_edge(int gpio, int r) { return panel.next->gpio_set_edge(gpio, r); }
int p_gpio_open_fd(int gpio) { return panel.next->gpio_open_fd(gpio); }
void p_gpio_close_fd(int fd) { panel.next->gpio_close_fd(fd); }
int p_gpio_irq_clear(int fd) { return panel.next->gpio_irq_clear(fd); }

// Every GPIO call passes straight through; only the SPI calls are intercepted.
hwio_ops_t panel_ops = {"panel", p_spi_open, p_spi_configure, p_spi_transfer, p_spi_close,
                        p_gpio_find, p_gpio_set, p_gpio_get, p_gpio_set_edge, p_gpio_open_fd,
                        p_gpio_close_fd, p_gpio_irq_clear, 0};

} // namespace

int panel_emul_start(const char* png_path) {
  if (!png_path || !png_path[0]) return -1;
  const hwio_ops_t* next = hwio_get();
  {
    std::lock_guard<std::mutex> g(panel.lock);
    panel.next = next;
    // The back end's IRQ event source is taken over as it is.
    panel_ops.irq_events = next->irq_events;
    panel.png_path = png_path;
    // Frame memory is cleared on each start; a frame write that has not finished is kept.
    panel.gram.assign(320 * 240, 0);
    panel.frames = 0;
    panel.display_on = false;
    panel.madctl = 0;
    panel.active = true;
  }
  hwio_use(&panel_ops);
  return 0;
}

void panel_emul_stop() {
  const hwio_ops_t* next;
  {
    std::lock_guard<std::mutex> g(panel.lock);
    if (!panel.active) return;
    panel.active = false;
    next = panel.next;
    for (int fd : panel.fds) close(fd);
    panel.fds.clear();
  }
  // The back end is restored only if the panel is still the one in use, so a back end installed
  // later is not replaced.
  if (hwio_get() == &panel_ops) hwio_use(next);
}

int panel_emul_frames() {
  std::lock_guard<std::mutex> g(panel.lock);
  return panel.frames;
}

int panel_emul_display_on() {
  std::lock_guard<std::mutex> g(panel.lock);
  return panel.display_on;
}
