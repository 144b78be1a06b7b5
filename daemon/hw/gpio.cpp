// GPIO lines by number, reached through the device seam.
#include "hw/gpio.h"

#include "hw/hwio.h"

// Returns whatever the device seam reports; callers treat a negative number as a missing line.
int gpio_get_no(const char* name) { return hwio_get()->gpio_find(name); }

int gpio_pin_set(int gpio, int value) {
  // For pin -1, nothing touches the hardware and *value keeps the caller's value.
  if (gpio == -1) return 0;
  return hwio_get()->gpio_set(gpio, value);
}

int gpio_pin_get(int gpio, int* value) {
  if (gpio == -1) return 0;
  return hwio_get()->gpio_get(gpio, value);
}

int gpio_set_edge(int gpio, int rising) {
  if (gpio == -1) return 0;
  return hwio_get()->gpio_set_edge(gpio, rising);
}

int gpio_open_fd(int gpio) {
  if (gpio == -1) return 0;
  return hwio_get()->gpio_open_fd(gpio);
}

// Descriptors of 0 or below are ignored, which matches the 0 that gpio_open_fd returns for pin -1.
void gpio_close_fd(int fd) {
  if (fd > 0) hwio_get()->gpio_close_fd(fd);
}

int gpio_irq_clear(int fd) { return fd > 0 ? hwio_get()->gpio_irq_clear(fd) : 0; }

short gpio_irq_events() { return hwio_get()->irq_events; }
