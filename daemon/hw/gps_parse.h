// NMEA parser of the GPS receiver: bytes in, the last GGA fix out.
//
// Pure code on one record; the caller serialises access (the supervisor
// feeds it, readers take a snapshot under the GPS lock).
#pragma once

#define GPS_SENTENCE_MAX 80
#define GPS_FIELDS_MAX 18

struct gps_parse_rec_t {
  int index; // write position in sentence; -1 while waiting for '$'
  char sentence[GPS_SENTENCE_MAX];
  int arg_pos[GPS_FIELDS_MAX];
  int arg_len[GPS_FIELDS_MAX];
  int arg_cnt;
  int hour, minute, second;
  int num_satellites;
  int comm_valid; // 1 after a valid GGA; cleared when the receiver is off or unreadable
  int fix_valid;  // GGA fix quality (0: no fix)
  float latitude, longitude; // decimal degrees, south and west negative
  float altitude;            // metres above mean sea level
  float horz_prec;           // horizontal dilution of precision
  int north, east;           // reserved
  int data_cntr;             // GGA sentences accepted
  int suspend_cntr;          // fixes read out
};

// The position handed to other modules and stored in records.
struct gps_coords_t {
  int num_sat;
  float latitude, longitude, altitude, horz_prec;
  int hour, minute, second;
};

#define GPS_NO_COMM 0
#define GPS_NO_FIX 1
#define GPS_FIX 2

void gps_parse_init(gps_parse_rec_t* rec);
// Feeds n bytes; n = 0 means the receiver is off or unreadable and clears
// comm_valid and fix_valid.
void gps_parse(gps_parse_rec_t* rec, const char* bytes, int n);
// GPS_NO_COMM, GPS_NO_FIX or GPS_FIX; fills out (cleared first) only with a
// fix. Counts the read-out in suspend_cntr.
int gps_parse_coords(gps_parse_rec_t* rec, gps_coords_t* out);

// Field converters; each reads at most len characters of text (no
// terminator needed) and gives 0 for an empty or malformed field.
double asc_conv_coord(const char* text, int len);
int asc_conv_int(const char* text, int len);
double asc_conv_float(const char* text, int len);
