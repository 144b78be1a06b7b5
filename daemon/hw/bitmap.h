// Drawing into a 320 x 240 RGB565 buffer: 24-bit BMP pictures and 8 x 8
// text.
#pragma once

#include <cstdint>

#define BITMAP_WIDTH 320
#define BITMAP_HEIGHT 240
// Widths and heights beyond this are not pictures of this instrument.
#define BITMAP_MAX_SIDE 8192

// Draws the picture with its top-left corner at (x, y); pixels outside the
// buffer are skipped. 0 on success, also when the file is no BMP at all (the
// screen stays as it was); -1 when it cannot be opened or read, or is not a
// 24-bit uncompressed BMP of sane size.
int Bitmap_Draw(uint16_t* buffer, int x, int y, const char* path);

#define FONT_FIRST 32
#define FONT_LAST 126
// One glyph; a character outside the font draws nothing. 0, or -1 when
// skipped.
int Font_Put_Char(uint16_t* buffer, int x, int y, char ch, uint16_t colour);
// Glyphs 8 pixels apart; characters outside the font are skipped, leaving
// their cell empty.
void Font_Put_String(uint16_t* buffer, int x, int y, const char* text, uint16_t colour);
