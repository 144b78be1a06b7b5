// One SPI device, reached through the device seam.
#include "hw/spi.h"

#include "hw/hwio.h"

int spi_init(spi_t* spi, int spinum, int csnum, char mode, int max_speed_hz) {
  spi->spinum = spinum;
  spi->csnum = csnum;
  spi->mode = mode;
  spi->max_speed_hz = max_speed_hz;
  // 0 marks the device as not open until opening and configuring both succeed.
  spi->spi_file = 0;
  const hwio_ops_t* io = hwio_get();
  int fd = io->spi_open(spinum, csnum);
  // 0 counts as failure, as 0 means "not open" in spi_t.
  if (fd <= 0) return -1;
  int rc = io->spi_configure(fd, mode, max_speed_hz);
  if (rc != 0) {
    // A handle that cannot be configured is closed, and the back end's error code is returned.
    io->spi_close(fd);
    return rc;
  }
  spi->spi_file = fd;
  return 0;
}

int spi_txrx(spi_t* spi, const void* txbuff, void* rxbuff, int len, int speed_hz, int bits_per_word) {
  if (!spi || spi->spi_file == 0) return -1;
  return hwio_get()->spi_transfer(spi->spi_file, txbuff, rxbuff, len, speed_hz, bits_per_word);
}

// The half-duplex calls ignore their arguments.
int spi_tx(spi_t*, const void*, int) { return -1; }
int spi_rx(spi_t*, void*, int) { return -1; }

void spi_deinit(spi_t* spi) {
  if (spi->spi_file != 0) hwio_get()->spi_close(spi->spi_file);
  // Cleared even when nothing was open, so a second call does nothing.
  spi->spi_file = 0;
}
