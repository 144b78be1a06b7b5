// spidev and sysfs GPIO: the back end of the device seam on the instrument.
#include "hw/hwio.h"

#include "log/log.h"
#include "etc/sysroot.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// This is nullptr until hwio_use is called, and hwio_get then gives the Linux back end.
std::atomic<const hwio_ops_t*> current{nullptr};

int linux_spi_open(int spinum, int csnum) {
  char node[64], path[PATH_MAX];
  snprintf(node, sizeof node, "/dev/spidev%d.%d", spinum, csnum);
  if (sysroot_path(node, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  // 0 means "not open" to the callers, so a descriptor 0 is moved away.
  if (fd == 0) {
    // F_DUPFD_CLOEXEC with 1 gives the lowest free descriptor of at least 1. If that fails, moved
    // is -1 and the open counts as failed.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  return fd < 0 ? -1 : fd;
}

int linux_spi_configure(int fd, char mode, int max_speed_hz) {
  uint32_t speed = (uint32_t)max_speed_hz;
  // Speed is set before mode, and the return code tells which one failed (-2 or -3).
  if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) return -2;
  uint8_t m = (uint8_t)mode;
  if (ioctl(fd, SPI_IOC_WR_MODE, &m) < 0) return -3;
  return 0;
}

int linux_spi_transfer(int fd, const void* tx, void* rx, int len, int speed_hz, int bits_per_word) {
  spi_ioc_transfer tr;
  memset(&tr, 0, sizeof tr);
  tr.tx_buf = (uintptr_t)tx;
  tr.rx_buf = (uintptr_t)rx;
  tr.len = (uint32_t)len;
  tr.speed_hz = (uint32_t)speed_hz;
  tr.bits_per_word = (uint8_t)bits_per_word;
  // One message carries its own speed and word size. SPI_IOC_MESSAGE returns the number of bytes
  // transferred, which is passed on as the result.
  int rc = ioctl(fd, SPI_IOC_MESSAGE(1), &tr);
  return rc < 0 ? -1 : rc;
}

void linux_spi_close(int fd) { close(fd); }

int linux_gpio_find(const char* label) {
  char path[PATH_MAX];
  if (sysroot_path("/sys/kernel/debug/gpio", path, sizeof path) != 0) return -1;
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  int found = -1;
  // The scan set stops at a space or ')', so padding after the label is dropped and a label
  // containing a space cannot match. The first matching line wins.
  while (found < 0 && fgets(line, sizeof line, f)) {
    int no;
    char name[128];
    // The label is the text in the first parentheses, e.g.
    // " gpio-101 (FPGA_INT_IRQ        ) in  lo".
    if (sscanf(line, " gpio-%d (%127[^) ]", &no, name) == 2 && strcmp(name, label) == 0) found = no;
  }
  fclose(f);
  return found;
}

int gpio_file(int gpio, const char* leaf, char* out, size_t size) {
  char p[96];
  // The sysfs path is built first and then resolved under the root directory, like every device
  // path here.
  snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/%s", gpio, leaf);
  return sysroot_path(p, out, size);
}

int linux_gpio_set(int gpio, int value) {
  char path[PATH_MAX];
  if (gpio_file(gpio, "value", path, sizeof path) != 0) return -1;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("gpio/set-value");
    // The -1 from open is returned as the failure.
    return fd;
  }
  ssize_t n = write(fd, value ? "1" : "0", 1);
  close(fd);
  // Exactly one character, '1' or '0', must be written.
  return n == 1 ? 0 : -1;
}

int linux_gpio_get(int gpio, int* value) {
  char path[PATH_MAX];
  if (gpio_file(gpio, "value", path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("gpio/get-value");
    return fd;
  }
  char ch = 0;
  ssize_t n = read(fd, &ch, 1);
  close(fd);
  if (n != 1) return -1;
  *value = ch != '0';
  return 0;
}

int linux_gpio_set_edge(int gpio, int rising) {
  char path[PATH_MAX];
  if (gpio_file(gpio, "edge", path, sizeof path) != 0) return -1;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("gpio/set-edge");
    return fd;
  }
  const char* text = rising ? "rising" : "falling";
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  // Only a full write of "rising" or "falling" counts as success.
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

int linux_gpio_open_fd(int gpio) {
  char path[PATH_MAX];
  if (gpio_file(gpio, "value", path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking, so reading the value of a polled line never stalls the caller.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    log_error("Cannot set gpio descriptor to non blocking!\n");
    close(fd);
    return -1;
  }
  // sysfs reports an edge until the value has been read once.
  char ch;
  ssize_t n = read(fd, &ch, 1);
  (void)n;
  // The descriptor stays open for poll() until it is given to gpio_close_fd.
  return fd;
}

void linux_gpio_close_fd(int fd) {
  // Descriptor 0 and negative values are treated as not open.
  if (fd > 0) close(fd);
}

int linux_gpio_irq_clear(int fd) {
  char ch = 0;
  // A sysfs value is read again only after rewinding, and a failed seek or read reports level 0.
  if (lseek(fd, 0, SEEK_SET) < 0) return 0;
  if (read(fd, &ch, 1) != 1) return 0;
  return ch == '1';
}

// The entries follow the order of hwio_ops_t. POLLPRI | POLLERR are the events a sysfs GPIO value
// file raises on an edge.
const hwio_ops_t linux_ops = {
    "linux",
    linux_spi_open,
    linux_spi_configure,
    linux_spi_transfer,
    linux_spi_close,
    linux_gpio_find,
    linux_gpio_set,
    linux_gpio_get,
    linux_gpio_set_edge,
    linux_gpio_open_fd,
    linux_gpio_close_fd,
    linux_gpio_irq_clear,
    POLLPRI | POLLERR,
};

} // namespace

const hwio_ops_t* hwio_linux() { return &linux_ops; }

// Passing nullptr restores the Linux back end.
void hwio_use(const hwio_ops_t* ops) { current.store(ops ? ops : &linux_ops); }

const hwio_ops_t* hwio_get() {
  const hwio_ops_t* ops = current.load();
  return ops ? ops : &linux_ops;
}
