// The seam between the front-end driver and the devices it talks to.
//
// The register interface and the acquisition task reach the front end only
// through these operations: SPI messages and GPIO lines. The Linux back end
// drives spidev and sysfs GPIO; the front-end emulator answers the same
// calls from a model of the gate array, so the acquisition code runs
// unchanged on the instrument, on a PC and in tests. The back end is chosen
// once, before the acquisition thread starts.
#pragma once

struct hwio_ops_t {
  const char* name;
  // A descriptor > 0 for bus spinum, chip select csnum; -1 when absent.
  int (*spi_open)(int spinum, int csnum);
  // 0; -2 when the speed cannot be set; -3 when the mode cannot be set.
  int (*spi_configure)(int fd, char mode, int max_speed_hz);
  // One full-duplex message of len bytes: the byte count, or -1.
  int (*spi_transfer)(int fd, const void* tx, void* rx, int len, int speed_hz, int bits_per_word);
  void (*spi_close)(int fd);
  // GPIO number of the line with that label, or -1.
  int (*gpio_find)(const char* label);
  // 0, or negative on failure.
  int (*gpio_set)(int gpio, int value);
  int (*gpio_get)(int gpio, int* value);
  int (*gpio_set_edge)(int gpio, int rising);
  // A non-blocking descriptor that poll() reports with irq_events on an
  // edge of the line; negative on failure.
  int (*gpio_open_fd)(int gpio);
  void (*gpio_close_fd)(int fd);
  // Consumes the pending edge; the line level (0/1).
  int (*gpio_irq_clear)(int fd);
  short irq_events;
};

// spidev and sysfs GPIO, every path resolved under the root directory.
const hwio_ops_t* hwio_linux();
// Selects the back end used from now on (nullptr: the Linux one).
void hwio_use(const hwio_ops_t* ops);
const hwio_ops_t* hwio_get();
