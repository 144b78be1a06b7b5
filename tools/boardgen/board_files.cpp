// The files of the emulated board.
#include "board_files.h"

#include <cmath>
#include <cstdio>

namespace {

// ddmm.mmmm (or dddmm.mmmm) of an absolute angle in degrees.
std::string nmea_angle(double deg, int deg_digits) {
  deg = std::fabs(deg);
  int d = (int)deg;
  double minutes = (deg - d) * 60.0;
  char buf[32];
  snprintf(buf, sizeof buf, "%0*d%07.4f", deg_digits, d, minutes);
  return buf;
}

// The value a ddmm.mmmm text stands for, as the receiver rounded it.
double rounded_angle(double deg) {
  double a = std::fabs(deg);
  int d = (int)a;
  double minutes = std::round((a - d) * 60.0 * 10000.0) / 10000.0;
  return (d + minutes / 60.0) * (deg < 0 ? -1 : 1);
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (8 * i));
}

} // namespace

std::string nmea_sentence(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= (unsigned char)c;
  char cs[8];
  snprintf(cs, sizeof cs, "*%02X\r\n", sum);
  return "$" + body + cs;
}

std::vector<track_line_t> nmea_track(int epochs) {
  std::vector<track_line_t> out;
  for (int e = 0; e < epochs; ++e) {
    int t = 12 * 3600 + 35 * 60 + 19 + e;
    int h = t / 3600 % 24, m = t / 60 % 60, s = t % 60;
    double lat = 48.1173 + e * 0.0001, lon = 11.5167 + e * 0.0002;
    // The last two epochs lie across the equator and the prime meridian.
    if (epochs > 4 && e >= epochs - 2) lat = -lat, lon = -lon;
    double alt = 545.4 + e * 0.1;
    int sats = 8 - e % 3;
    double hdop = 0.9 + (e % 4) * 0.1;
    bool fix = e % 10 != 9;
    track_line_t g = {"", true, true, fix ? 1 : 0, 0, 0, 0, 0, 0, h, m, s};
    char body[128];
    if (fix) {
      g.lat = rounded_angle(lat);
      g.lon = rounded_angle(lon);
      g.alt = std::round(alt * 10) / 10;
      g.hdop = std::round(hdop * 10) / 10;
      g.sats = sats;
      snprintf(body, sizeof body, "GPGGA,%02d%02d%02d,%s,%c,%s,%c,1,%02d,%.1f,%.1f,M,46.9,M,,", h, m, s,
               nmea_angle(lat, 2).c_str(), lat < 0 ? 'S' : 'N', nmea_angle(lon, 3).c_str(), lon < 0 ? 'W' : 'E', sats,
               hdop, alt);
    } else {
      snprintf(body, sizeof body, "GPGGA,%02d%02d%02d,,,,,0,00,99.9,,M,,M,,", h, m, s);
    }
    g.text = nmea_sentence(body);
    out.push_back(g);
    if (e % 7 == 6) {
      track_line_t bad = g;
      bad.checksum_ok = false;
      bad.text[8] = bad.text[8] == '9' ? '8' : '9'; // a digit of the time
      out.push_back(bad);
    }
    char rmc[128];
    snprintf(rmc, sizeof rmc, "GPRMC,%02d%02d%02d,%c,%s,%c,%s,%c,000.5,054.7,191194,020.3,E", h, m, s, fix ? 'A' : 'V',
             nmea_angle(lat, 2).c_str(), lat < 0 ? 'S' : 'N', nmea_angle(lon, 3).c_str(), lon < 0 ? 'W' : 'E');
    track_line_t r = {nmea_sentence(rmc), true, false, 0, 0, 0, 0, 0, 0, h, m, s};
    out.push_back(r);
  }
  return out;
}

std::string nmea_text(const std::vector<track_line_t>& track) {
  std::string s;
  for (const auto& l : track) s += l.text;
  return s;
}

void welcome_pixel(int x, int y, uint8_t rgb[3]) {
  // A dark blue field with a lighter band across the middle and a red
  // square in the top-left corner, so orientation errors show.
  rgb[0] = (uint8_t)(x * 255 / 319);
  rgb[1] = (uint8_t)(y * 255 / 239);
  rgb[2] = (y > 100 && y < 140) ? 0xF0 : 0x40;
  if (x < 40 && y < 40) rgb[0] = 0xFF, rgb[1] = 0, rgb[2] = 0;
}

std::vector<uint8_t> welcome_bmp() {
  const int w = 320, h = 240, stride = w * 3;
  std::vector<uint8_t> v(54 + (size_t)stride * h, 0);
  v[0] = 'B';
  v[1] = 'M';
  put32(v, 2, (uint32_t)v.size());
  put32(v, 10, 54);
  put32(v, 14, 40);
  put32(v, 18, w);
  put32(v, 22, h);
  v[26] = 1;
  v[28] = 24;
  put32(v, 34, (uint32_t)stride * h);
  for (int row = 0; row < h; ++row) {
    int y = h - 1 - row; // bottom row first
    for (int x = 0; x < w; ++x) {
      uint8_t rgb[3];
      welcome_pixel(x, y, rgb);
      uint8_t* p = &v[54 + (size_t)row * stride + 3 * (size_t)x];
      p[0] = rgb[2];
      p[1] = rgb[1];
      p[2] = rgb[0];
    }
  }
  return v;
}
