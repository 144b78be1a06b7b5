// One SPI device, reached through the device seam.
#pragma once

struct spi_t {
  int spi_file; // 0: not open
  int spinum;
  int csnum;
  char mode;
  int max_speed_hz;
};

// 0; -1 node cannot be opened; -2 speed cannot be set; -3 mode cannot be set.
int spi_init(spi_t* spi, int spinum, int csnum, char mode, int max_speed_hz);
// One full-duplex transfer of len bytes: the byte count, or -1 (also when
// the device is not open).
int spi_txrx(spi_t* spi, const void* txbuff, void* rxbuff, int len, int speed_hz, int bits_per_word);
// Half-duplex transfers are not offered by the front end; always -1.
int spi_tx(spi_t* spi, const void* txbuff, int len);
int spi_rx(spi_t* spi, void* rxbuff, int len);
void spi_deinit(spi_t* spi);
