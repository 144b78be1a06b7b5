// The display controller of the welcome screen.
#include "hw/display.h"

#include "hw/hwio.h"

int display_present() {
  const hwio_ops_t* io = hwio_get();
  int fd = io->spi_open(DISPLAY_SPI_BUS, DISPLAY_SPI_CS);
  if (fd <= 0) return 0;
  io->spi_close(fd);
  return 1;
}
