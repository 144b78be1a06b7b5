// The emulated board of the PC instrument, started in place of the slow
// peripherals when the hal parameter board_emulator names a directory:
// the I2C device models (hw/i2c_emul.h) on the files of that directory,
// the display panel (hw/panel_emul.h) rendering to "panel.png" there, and
// under the root the sysfs GPIO files of the board's lines, a FIFO at the
// key device's path and a framebuffer file. What the root already holds is
// kept, so a test sets a line or a framebuffer before the daemon starts.
#pragma once

// GPIO numbers the board's labelled lines get in the emulated sysfs.
#define BOARD_GPIO_LED_EN 60
#define BOARD_GPIO_GPS_EN 61
#define BOARD_GPIO_BL_EN 62
#define BOARD_GPIO_AUD_EN 63

// dir and key_path are absolute paths under the root; 0, or -1 (logged)
// when the board cannot be laid out.
int board_emul_start(const char* dir, const char* key_path);
void board_emul_stop();
