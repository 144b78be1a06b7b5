// The files of the emulated board: an NMEA track for the GPS receiver, with
// the fix every sentence should give, and the welcome picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct track_line_t {
  std::string text;  // one sentence with its line end
  bool checksum_ok;  // false: a corrupted sentence the parser must drop
  bool gga;          // a GPGGA sentence (the others are GPRMC)
  int quality;       // GGA fix quality (0: no fix)
  double lat, lon;   // decimal degrees, south and west negative
  double alt, hdop;
  int sats;
  int hour, minute, second;
};

// "$body*CS\r\n" with the checksum of body.
std::string nmea_sentence(const std::string& body);

// A walk of epochs seconds north-east from 48.1173 N 11.5167 E at 12:35:19:
// a GGA and an RMC sentence each second; every tenth epoch has no fix (the
// receiver lost its satellites) and every seventh GGA is followed by a copy
// with a corrupted character that the parser must drop. The southern and
// western hemispheres appear in the last epochs.
std::vector<track_line_t> nmea_track(int epochs);
std::string nmea_text(const std::vector<track_line_t>& track);

// The welcome picture: a 320 x 240 24-bit BMP, bottom row first.
std::vector<uint8_t> welcome_bmp();
// The colour the picture has at (x, y) from the top left, as R, G, B.
void welcome_pixel(int x, int y, uint8_t rgb[3]);
