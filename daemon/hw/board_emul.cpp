// The emulated board of the PC instrument.
#include "hw/board_emul.h"

#include "etc/fsutil.h"
#include "etc/screenshot.h"
#include "etc/sysroot.h"
#include "hw/batchg.h"
#include "hw/i2c_emul.h"
#include "hw/panel_emul.h"
#include "log/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One emulated GPIO line: its sysfs number, the label that appears in the debug table, and the
// text its value file starts with.
struct line_t {
  int no;
  const char* label;
  const char* value; // at power-on
};

// The charger lines are known by number only; the others by label.
const line_t lines[] = {
    {BATCHG_GPIO_EXT_POWER, "EXT_PWR_N", "1"}, // no external power
    {BATCHG_GPIO_CHARGING, "CHARGING", "0"},
    {BOARD_GPIO_LED_EN, "LED_EN", "0"},
    {BOARD_GPIO_GPS_EN, "/GPS_EN", "1"}, // active low: receiver off
    {BOARD_GPIO_BL_EN, "BL_EN", "0"},
    {BOARD_GPIO_AUD_EN, "AUD_EN", "0"},
};

// Maps a daemon path to its place under the root. It returns false when sysroot_path refuses the
// path or its buffer.
bool rooted(const char* path, std::string* out) {
  char p[PATH_MAX];
  if (sysroot_path(path, p, sizeof p) != 0) return false;
  *out = p;
  return true;
}

// A file that already exists is left untouched and still counts as success, so a value a test
// wrote before start survives.
bool write_new(const std::string& path, const char* text) {
  if (access(path.c_str(), F_OK) == 0) return true;
  fs_make_parent_dirs(path.c_str());
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs(text, f);
  return fclose(f) == 0;
}

// The whole debug table is read first. A row is appended only for a label not yet listed, then
// each line's value file is created if missing. The first failure returns false and leaves the
// remaining value files unwritten.
bool lay_out_gpio() {
  std::string table;
  if (!rooted("/sys/kernel/debug/gpio", &table)) return false;
  fs_make_parent_dirs(table.c_str());
  std::string have;
  // A table that does not exist yet reads as empty, so every line gets a row.
  if (FILE* f = fopen(table.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) have.append(buf, n);
    fclose(f);
  }
  FILE* f = fopen(table.c_str(), "a");
  if (!f) return false;
  for (const line_t& l : lines) {
    std::string tag = "(";
    tag.append(l.label).append(" ");
    // The tag includes the trailing space that the %-20s padding provides. As a result "(LED_EN "
    // does not also match a longer label that starts with LED_EN.
    if (have.find(tag) == std::string::npos) fprintf(f, " gpio-%-3d (%-20s) %s\n", l.no, l.label, "out");
  }
  if (fclose(f) != 0) return false;
  for (const line_t& l : lines) {
    char p[96];
    snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/value", l.no);
    std::string value;
    if (!rooted(p, &value) || !write_new(value, l.value)) return false;
  }
  return true;
}

// Any file already at the path is accepted, FIFO or not. EEXIST covers one created between the
// stat and mkfifo.
bool lay_out_keys(const char* key_path) {
  std::string fifo;
  if (!key_path || !key_path[0] || !rooted(key_path, &fifo)) return false;
  struct stat st;
  if (stat(fifo.c_str(), &st) == 0) return true;
  fs_make_parent_dirs(fifo.c_str());
  return mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST;
}

// O_EXCL creates the file only if it is absent, and ftruncate sizes it to SCREENSHOT_FB_BYTES of
// zeros. An existing file is kept whatever its size.
bool lay_out_framebuffer() {
  std::string fb;
  if (!rooted(SCREENSHOT_FB_PATH, &fb)) return false;
  if (access(fb.c_str(), F_OK) == 0) return true;
  fs_make_parent_dirs(fb.c_str());
  int fd = open(fb.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST;
  bool ok = ftruncate(fd, SCREENSHOT_FB_BYTES) == 0;
  close(fd);
  return ok;
}

} // namespace

// Failures in the GPIO, key and framebuffer layout are only logged. Failures in the I2C models or
// the panel are fatal, and a panel failure stops the already started I2C models so nothing is left
// running.
int board_emul_start(const char* dir, const char* key_path) {
  std::string d;
  if (!rooted(dir, &d)) return -1;
  // The trailing "/." makes fs_make_parent_dirs create d itself.
  std::string marker = d + "/.";
  fs_make_parent_dirs(marker.c_str());
  if (!lay_out_gpio()) log_error("Emulated board: GPIO lines cannot be laid out under the root\n");
  if (!lay_out_keys(key_path)) log_error("Emulated board: no key FIFO at '%s'\n", key_path);
  if (!lay_out_framebuffer()) log_error("Emulated board: no framebuffer file\n");
  if (i2c_emul_start(d.c_str()) != 0) return -1;
  std::string png = d + "/panel.png";
  if (panel_emul_start(png.c_str()) != 0) {
    i2c_emul_stop();
    return -1;
  }
  log_write("HW", "Emulated board on %s.\n", d.c_str());
  return 0;
}

// Stops in the reverse order of board_emul_start.
void board_emul_stop() {
  panel_emul_stop();
  i2c_emul_stop();
}
