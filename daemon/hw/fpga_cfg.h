// Configuration port of the FPGA: loads a bitstream in the Xilinx .bit
// container over SPI, driven by the PROG_B, INIT_B and DONE lines.
#pragma once

#include "hw/spi.h"

#include <atomic>

struct fpga_cfg_t {
  spi_t* spi; // not owned
  int pin_done, pin_initb, pin_progb;
  int baud_rate;
};

// 0, or -1 with the name of the first line that is missing.
int fpga_cfg_init(fpga_cfg_t* fpga_cfg, spi_t* spi, const char* pin_initb, const char* pin_done,
                  const char* pin_progb, int baud_rate);
// Pulses PROG_B: the array drops its design.
int fpga_cfg_reset(fpga_cfg_t* fpga_cfg);
// The level of DONE (1 configured), or -1 when it cannot be read.
int fpga_cfg_is_configured(fpga_cfg_t* fpga_cfg);
// 0 configured, or aborted because *finish was set; 1 failed; -1 the file is
// for another device (nothing was sent, PROG_B untouched).
int fpga_cfg_configure(fpga_cfg_t* fpga_cfg, const char* bitfile, const char* deviceid,
                       const std::atomic<int>* finish);
