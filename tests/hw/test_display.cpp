// The welcome picture (BMP reader, display controller and the emulated
// panel), text, and screenshots of the framebuffer.
#include "board_fixture.h"
#include "board_files.h"
#include "etc/png_rgb.h"
#include "etc/screenshot.h"
#include "hw/bitmap.h"
#include "hw/ili934x.h"
#include "hw/panel_emul.h"

#include <png.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

// A decoded PNG: width, height and 8-bit RGB rows.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  // Pixels are row-major with 3 bytes each: (x, y) starts at byte 3*(y*w+x).
  const uint8_t* at(int x, int y) const { return &rgb[3 * ((size_t)y * w + x)]; }
};

bool decode_png(const std::vector<uint8_t>& data, Image* img) {
  png_image p;
  memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, data.data(), data.size())) return false;
  // The format is set after the header is read, so finish_read converts any PNG to 8-bit RGB.
  // PNG_IMAGE_SIZE then gives the buffer size for that format.
  p.format = PNG_FORMAT_RGB;
  img->w = (int)p.width;
  img->h = (int)p.height;
  img->rgb.resize(PNG_IMAGE_SIZE(p));
  return png_image_finish_read(&p, nullptr, img->rgb.data(), 0, nullptr) != 0;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Keeps the top 5, 6 and 5 bits of red, green and blue. {0x20,0x10,0x08} gives 0x2000 | 0x80 |
// 0x01 = 0x2081.
uint16_t rgb565(const uint8_t rgb[3]) { return (uint16_t)((rgb[0] & 0xF8) << 8 | (rgb[1] & 0xFC) << 3 | rgb[2] >> 3); }

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  // Little-endian: the low byte goes first, as in BMP headers.
  for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (8 * i));
}

// A BMP file with the given header fields and rows of stride bytes.
std::vector<uint8_t> bmp(int32_t w, int32_t h, int bpp, uint32_t compression, const std::vector<uint8_t>& pixels,
                         uint32_t offset = 54) {
  // A 54-byte header, 14 for the file and 40 for the info part: offset at 10, info size at 14,
  // width at 18, height at 22, one plane at 26, bits per pixel at 28, compression at 30. Other
  // header fields stay zero.
  std::vector<uint8_t> v(54 + pixels.size(), 0);
  v[0] = 'B', v[1] = 'M';
  put32(v, 10, offset);
  put32(v, 14, 40);
  put32(v, 18, (uint32_t)w);
  put32(v, 22, (uint32_t)h);
  v[26] = 1;
  v[28] = (uint8_t)bpp;
  put32(v, 30, compression);
  for (size_t i = 0; i < pixels.size(); ++i) v[54 + i] = pixels[i];
  return v;
}

void save(const std::string& path, const std::vector<uint8_t>& v) { write_file(path, std::string(v.begin(), v.end())); }

TEST(Bitmap, ThreeByTwoWithRowPaddingBottomRowFirst) {
  TempDir d;
  // Rows of 9 bytes padded to 12; bottom row first: blue, green, red pixels
  // in file order (BGR bytes).
  std::vector<uint8_t> px = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0,  // bottom row
                             0x08, 0x10, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  save(d.file("p.bmp"), bmp(3, 2, 24, 0, px));
  std::vector<uint16_t> buf(BITMAP_WIDTH * BITMAP_HEIGHT, 0x1234);
  // The picture is placed at (10, 20). The file's second row is the picture's top row, so it lands
  // on y 20.
  ASSERT_EQ(0, Bitmap_Draw(buf.data(), 10, 20, d.file("p.bmp").c_str()));
  const uint8_t top_left[3] = {0x20, 0x10, 0x08};
  EXPECT_EQ(rgb565(top_left), buf[20 * BITMAP_WIDTH + 10]);
  EXPECT_EQ(0xFFFF, buf[20 * BITMAP_WIDTH + 12]);
  EXPECT_EQ(0x001F, buf[21 * BITMAP_WIDTH + 10]); // blue
  EXPECT_EQ(0x07E0, buf[21 * BITMAP_WIDTH + 11]); // green
  EXPECT_EQ(0xF800, buf[21 * BITMAP_WIDTH + 12]); // red
  // Pixels right of or below the 3 x 2 picture keep their 0x1234.
  EXPECT_EQ(0x1234, buf[20 * BITMAP_WIDTH + 13]);
  EXPECT_EQ(0x1234, buf[22 * BITMAP_WIDTH + 10]);
}

TEST(Bitmap, RefusedOrHarmlessFiles) {
  TempDir d;
  std::vector<uint8_t> row(12, 0x80);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int rc;
  } cases[] = {
      {"16 bits per pixel", bmp(2, 1, 16, 0, row), -1},
      {"compressed", bmp(2, 1, 24, 1, row), -1},
      {"width beyond any picture", bmp(0x40000000, 1, 24, 0, row), -1},
      {"negative width", bmp(-5, 1, 24, 0, row), -1},
      {"height beyond any picture", bmp(2, 0x7FFFFFFF, 24, 0, row), -1},
      {"most negative height", bmp(2, INT32_MIN, 24, 0, row), -1},
      {"data inside the header", bmp(2, 1, 24, 0, row, 3), -1},
      {"not a BMP", bytes("GIF89a and then some more bytes of no picture at all, fifty-four or more"), 0},
      {"short header", bytes("BM\x10\0\0\0"), -1},
      {"pixels cut short", bmp(320, 240, 24, 0, std::vector<uint8_t>(960 * 3, 0x40)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(d.file("x.bmp"), c.file);
    std::vector<uint16_t> buf(BITMAP_WIDTH * BITMAP_HEIGHT, 0);
    EXPECT_EQ(c.rc, Bitmap_Draw(buf.data(), 0, 0, d.file("x.bmp").c_str()));
  }
  std::vector<uint16_t> buf(BITMAP_WIDTH * BITMAP_HEIGHT, 0);
  // A file that cannot be opened fails with -1.
  EXPECT_EQ(-1, Bitmap_Draw(buf.data(), 0, 0, d.file("missing.bmp").c_str()));
}

// A picture larger than the screen, placed partly off it, is clipped.
TEST(Bitmap, ClippedToTheBuffer) {
  TempDir d;
  save(d.file("w.bmp"), welcome_bmp());
  std::vector<uint16_t> buf(BITMAP_WIDTH * BITMAP_HEIGHT, 0);
  // With x at -100, picture column 100 lands at buffer x 0. Picture (319, 189) lands at (219,
  // 239), the buffer's last row.
  ASSERT_EQ(0, Bitmap_Draw(buf.data(), -100, 50, d.file("w.bmp").c_str()));
  uint8_t rgb[3];
  welcome_pixel(100, 0, rgb);
  EXPECT_EQ(rgb565(rgb), buf[50 * BITMAP_WIDTH + 0]);
  welcome_pixel(319, 189, rgb);
  EXPECT_EQ(rgb565(rgb), buf[239 * BITMAP_WIDTH + 219]);
}

TEST(Font, GlyphsAndCharactersOutsideTheFont) {
  std::vector<uint16_t> buf(BITMAP_WIDTH * BITMAP_HEIGHT, 0);
  EXPECT_EQ(0, Font_Put_Char(buf.data(), 0, 0, 'A', 0xFFFF));
  int lit = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) lit += buf[y * BITMAP_WIDTH + x] == 0xFFFF;
  // 'A' must light more than 8 of the 64 pixels in its 8 x 8 cell.
  EXPECT_GT(lit, 8);
  std::vector<uint16_t> blank(BITMAP_WIDTH * BITMAP_HEIGHT, 0);
  std::vector<uint16_t> other = blank;
  // Control characters, DEL and bytes above 0x7F are refused with -1, and nothing is drawn.
  for (char c : {'\0', '\x1F', '\x7F', '\x80', '\xFF'}) {
    SCOPED_TRACE((int)(unsigned char)c);
    EXPECT_EQ(-1, Font_Put_Char(other.data(), 0, 0, c, 0xFFFF));
    EXPECT_EQ(blank, other);
  }
  // Off-screen glyphs are clipped, not written outside the buffer.
  EXPECT_EQ(0, Font_Put_Char(other.data(), BITMAP_WIDTH - 3, BITMAP_HEIGHT - 3, 'W', 0xFFFF));
  EXPECT_EQ(0, Font_Put_Char(other.data(), -4, -4, 'W', 0xFFFF));
  // A string leaves the cell of a skipped character empty and goes on.
  std::vector<uint16_t> s1 = blank, s2 = blank;
  // Characters advance 8 pixels: 'A' at x 0, the skipped "\x01" leaves x 8 empty, 'B' at x 16.
  Font_Put_String(s1.data(), 0, 0, "A\x01" "B", 0xFFFF);
  Font_Put_Char(s2.data(), 0, 0, 'A', 0xFFFF);
  Font_Put_Char(s2.data(), 16, 0, 'B', 0xFFFF);
  EXPECT_EQ(s2, s1);
}

using Panel = BoardFixture;

// The welcome picture goes to the emulated panel, which renders it.
TEST_F(Panel, RendersTheBufferSentToIt) {
  ASSERT_NE(nullptr, hw.disp.spi);
  std::vector<uint16_t> buf(ILI934X_WIDTH * ILI934X_HEIGHT, 0);
  save(root.file("w.bmp"), welcome_bmp());
  ASSERT_EQ(0, Bitmap_Draw(buf.data(), 0, 0, root.file("w.bmp").c_str()));
  ASSERT_EQ(0, ili9341_setup(&hw.disp, ILI9341_VARIANT_DEFAULT));
  ASSERT_EQ(0, ili934x_flip_buffer(&hw.disp, buf.data()));
  ASSERT_EQ(0, ili934x_display_on(&hw.disp));
  EXPECT_EQ(1, panel_emul_display_on());
  Image img;
  ASSERT_TRUE(decode_png(bytes(read_file(board("panel.png"))), &img));
  ASSERT_EQ(320, img.w);
  ASSERT_EQ(240, img.h);
  // Corners, the centre and points either side of (39, 39) are checked.
  for (auto [x, y] : {std::pair{0, 0}, {319, 0}, {0, 239}, {160, 120}, {319, 239}, {39, 39}, {40, 40}}) {
    uint8_t want[3], conv[3];
    welcome_pixel(x, y, want);
    // The panel holds 16-bit colour, so the expected pixel goes through RGB565 and back before
    // comparing.
    rgb565_to_rgb(rgb565(want), conv);
    EXPECT_EQ(0, memcmp(conv, img.at(x, y), 3)) << x << "," << y;
  }
  // Off: the panel shows black.
  ASSERT_EQ(0, ili934x_display_off(&hw.disp));
  ASSERT_TRUE(decode_png(bytes(read_file(board("panel.png"))), &img));
  EXPECT_EQ(0, img.at(0, 0)[0]);
}

// The start-up pass shows the welcome picture once per boot.
TEST_F(Panel, WelcomeOncePerBoot) {
  save(root.file("opt/fw/data/welcome.bmp"), welcome_bmp());
  // The first call sends at least one frame, leaves tmp/daemon behind and lights the backlight.
  hw_prepare(&hw);
  int frames = panel_emul_frames();
  EXPECT_GE(frames, 1);
  EXPECT_TRUE(std::filesystem::exists(root.file("tmp/daemon")));
  Image img;
  ASSERT_TRUE(decode_png(bytes(read_file(board("panel.png"))), &img));
  uint8_t want[3], conv[3];
  welcome_pixel(10, 10, want);
  rgb565_to_rgb(rgb565(want), conv);
  EXPECT_EQ(0, memcmp(conv, img.at(10, 10), 3));
  EXPECT_EQ("1", read_file(root.file("sys/class/gpio/gpio62/value"))); // backlight
  // A second call in the same boot sends no new frame.
  hw_prepare(&hw);
  EXPECT_EQ(frames, panel_emul_frames());
}

// Screenshots: the framebuffer's RGB565 pixels as an RGB PNG of 240 x 320.
struct Screenshot : ::testing::Test {
  TempDir root;
  void SetUp() override { ASSERT_EQ(0, sysroot_set(root.path().c_str())); }
  void TearDown() override { sysroot_set("/"); }
  // Writes each pixel as two bytes, low byte first, into dev/fb0 under the test's sysroot.
  void framebuffer(const std::vector<uint16_t>& px) {
    std::string s(px.size() * 2, 0);
    for (size_t i = 0; i < px.size(); ++i) s[2 * i] = (char)(px[i] & 0xFF), s[2 * i + 1] = (char)(px[i] >> 8);
    write_file(root.file("dev/fb0"), s);
  }
};

TEST_F(Screenshot, PngOfTheFramebuffer) {
  std::vector<uint16_t> px(SCREENSHOT_WIDTH * SCREENSHOT_HEIGHT);
  for (int y = 0; y < SCREENSHOT_HEIGHT; ++y)
    for (int x = 0; x < SCREENSHOT_WIDTH; ++x) px[(size_t)y * SCREENSHOT_WIDTH + x] = (uint16_t)(y < 160 ? 0xF800 : x < 120 ? 0x07E0 : 0x001F);
  framebuffer(px);
  std::vector<uint8_t> out(150000);
  size_t len = 0;
  ASSERT_EQ(0, screenshot_make(out.data(), &len, out.size()));
  out.resize(len);
  Image img;
  ASSERT_TRUE(decode_png(out, &img));
  EXPECT_EQ(240, img.w);
  EXPECT_EQ(320, img.h);
  // The expected channels carry only the shifted RGB565 bits, with the low bits zero.
  const uint8_t red[3] = {0xF8, 0, 0}, green[3] = {0, 0xFC, 0}, blue[3] = {0, 0, 0xF8};
  EXPECT_EQ(0, memcmp(red, img.at(239, 0), 3));
  EXPECT_EQ(0, memcmp(green, img.at(0, 319), 3));
  EXPECT_EQ(0, memcmp(blue, img.at(239, 319), 3));
}

TEST_F(Screenshot, FailsCleanly) {
  std::vector<uint8_t> out(150000);
  // len starts at 99, so each failure must be seen setting it to 0.
  size_t len = 99;
  EXPECT_EQ(-1, screenshot_make(out.data(), &len, out.size())); // no framebuffer
  EXPECT_EQ(0u, len);
  // Smaller than a screen: refused before mapping.
  write_file(root.file("dev/fb0"), std::string(SCREENSHOT_FB_BYTES - 2, '\0'));
  len = 99;
  EXPECT_EQ(-1, screenshot_make(out.data(), &len, out.size()));
  EXPECT_EQ(0u, len);
  // Noise does not compress into the transfer buffer.
  std::vector<uint16_t> px(SCREENSHOT_WIDTH * SCREENSHOT_HEIGHT);
  // Seeded with 7, so the same noise is drawn on every run.
  std::mt19937 rng(7);
  for (auto& p : px) p = (uint16_t)rng();
  framebuffer(px);
  len = 99;
  EXPECT_EQ(-1, screenshot_make(out.data(), &len, out.size()));
  EXPECT_EQ(0u, len);
  // The same noise fits a larger buffer.
  std::vector<uint8_t> big(400000);
  // The same noise fits in 400000 bytes, and its length exceeds the 150000 that refused it.
  EXPECT_EQ(0, screenshot_make(big.data(), &len, big.size()));
  EXPECT_GT(len, out.size());
}

} // namespace
