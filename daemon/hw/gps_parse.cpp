// NMEA parser of the GPS receiver.
//
// Every field is read through its start and length inside the stored
// sentence, never through a terminator: a sentence is whatever the
// receiver (or a broken bus) delivers, so nothing here may read past what
// was stored.
#include "hw/gps_parse.h"

#include <cstdlib>
#include <cstring>

namespace {

// Conversions look at no more than this many characters of a field.
constexpr int FIELD_TEXT_MAX = 20;

// A field's text, cut to FIELD_TEXT_MAX and terminated.
void field_text(const char* text, int len, char out[FIELD_TEXT_MAX + 1]) {
  // Negative lengths become empty text and longer fields are cut, so the output always has room
  // for its terminator.
  if (len < 0) len = 0;
  if (len > FIELD_TEXT_MAX) len = FIELD_TEXT_MAX;
  memcpy(out, text, (size_t)len);
  out[len] = 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int two_digits(const char* s) {
  // Any non-digit in the pair gives 0 rather than a partial value.
  if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return 0;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

const char* field(const gps_parse_rec_t* r, int i, int* len) {
  // A field beyond those split out reads as empty (length 0), which the converters turn into 0, so
  // a short GGA sentence leaves its missing values at 0.
  if (i >= r->arg_cnt) {
    *len = 0;
    return r->sentence;
  }
  *len = r->arg_len[i];
  return r->sentence + r->arg_pos[i];
}

// The stored sentence with its checksum checked: the length of the part to
// split (up to and including the two checksum digits), or -1.
int checked_length(const gps_parse_rec_t* r) {
  int stored = r->index;
  if (stored > GPS_SENTENCE_MAX) stored = GPS_SENTENCE_MAX;
  // The '*' is searched only among the stored bytes, and the XOR covers every byte before it. The
  // leading '$' is never stored, so it stays outside the sum.
  int limit = stored < GPS_SENTENCE_MAX - 1 ? stored : GPS_SENTENCE_MAX - 1;
  int star = -1;
  unsigned sum = 0;
  for (int i = 0; i < limit; ++i) {
    if (r->sentence[i] == '*') {
      star = i;
      break;
    }
    sum ^= (unsigned char)r->sentence[i];
  }
  // Both checksum digits must have been stored after the '*'. For example, with the '*' at 60 the
  // index must be above 62, and the result is 63, which leaves out a trailing '\r'.
  if (star < 0 || star + 2 >= stored) return -1;
  int hi = hex_value(r->sentence[star + 1]), lo = hex_value(r->sentence[star + 2]);
  // Hex digits of either case are accepted, and the pair is compared with the XOR of the sentence
  // bytes.
  if (hi < 0 || lo < 0 || (unsigned)(hi * 16 + lo) != sum) return -1;
  return star + 3;
}

void split(gps_parse_rec_t* r, int len) {
  r->arg_cnt = 1;
  r->arg_pos[0] = 0;
  for (int i = 0; i < len; ++i) {
    char c = r->sentence[i];
    // Once GPS_FIELDS_MAX fields exist, further separators are not split and stay inside the last
    // field. The '*' also separates, so the checksum digits form a field of their own.
    if ((c != ',' && c != '*') || r->arg_cnt == GPS_FIELDS_MAX) continue;
    int k = r->arg_cnt - 1;
    r->arg_len[k] = i - r->arg_pos[k];
    r->arg_pos[r->arg_cnt++] = i + 1;
  }
  int k = r->arg_cnt - 1;
  // The final field runs to the end of the checked part. For "GPGGA,1,2*4F" with len 12 the fields
  // are GPGGA, 1, 2 and 4F.
  r->arg_len[k] = len - r->arg_pos[k];
}

void take_gga(gps_parse_rec_t* r) {
  int len;
  const char* f = field(r, 1, &len);
  // Time is read as hhmmss and any fractional seconds are ignored, so "123519.00" gives 12:35:19.
  // A field shorter than 6 characters clears the time.
  if (len >= 6) {
    r->hour = two_digits(f);
    r->minute = two_digits(f + 2);
    r->second = two_digits(f + 4);
  } else {
    r->hour = r->minute = r->second = 0;
  }
  int hl;
  const char* h;
  f = field(r, 2, &len);
  h = field(r, 3, &hl);
  double lat = asc_conv_coord(f, len);
  // Only a hemisphere field of exactly "N" (or "E" below) keeps the value positive; any other
  // field gives a negative value.
  r->latitude = (float)(hl == 1 && h[0] == 'N' ? lat : -lat);
  f = field(r, 4, &len);
  h = field(r, 5, &hl);
  double lon = asc_conv_coord(f, len);
  r->longitude = (float)(hl == 1 && h[0] == 'E' ? lon : -lon);
  f = field(r, 6, &len);
  // fix_valid takes the fix-quality number itself, so 0 means no fix and any other value counts as
  // a fix in gps_parse_coords.
  r->fix_valid = asc_conv_int(f, len);
  f = field(r, 7, &len);
  r->num_satellites = asc_conv_int(f, len);
  f = field(r, 8, &len);
  r->horz_prec = (float)asc_conv_float(f, len);
  f = field(r, 9, &len);
  r->altitude = (float)asc_conv_float(f, len);
  // comm_valid and data_cntr change only for a sentence with a correct checksum whose first field
  // starts with GPGGA.
  r->comm_valid = 1;
  r->data_cntr++;
}

void end_sentence(gps_parse_rec_t* r) {
  int len = checked_length(r);
  if (len > 0) {
    split(r, len);
    int flen;
    const char* f0 = field(r, 0, &flen);
    // Sentences of other types are checked and split but otherwise ignored.
    if (flen >= 5 && memcmp(f0, "GPGGA", 5) == 0) take_gga(r);
  }
  // The record goes back to waiting for '$' whether the sentence was taken or rejected, so bytes
  // between sentences are dropped.
  r->index = -1;
}

} // namespace

void gps_parse_init(gps_parse_rec_t* rec) {
  memset(rec, 0, sizeof *rec);
  rec->index = -1;
}

void gps_parse(gps_parse_rec_t* r, const char* bytes, int n) {
  if (n <= 0) {
    r->comm_valid = 0;
    r->fix_valid = 0;
    return;
  }
  for (int i = 0; i < n; ++i) {
    char c = bytes[i];
    if (c == '$') {
      // A '$' restarts the sentence even in the middle of one, discarding what was stored.
      r->index = 0;
    } else if (c == '\n' && r->index > 0) {
      // A '\n' with nothing stored is ignored.
      end_sentence(r);
    } else if (r->index >= 0 && r->index < GPS_SENTENCE_MAX) {
      // Bytes past GPS_SENTENCE_MAX are dropped, and index stays at the limit until the sentence
      // ends.
      r->sentence[r->index++] = c;
    }
  }
}

int gps_parse_coords(gps_parse_rec_t* r, gps_coords_t* out) {
  memset(out, 0, sizeof *out);
  // Every read-out is counted, including those that return GPS_NO_COMM or GPS_NO_FIX.
  r->suspend_cntr++;
  if (!r->comm_valid) return GPS_NO_COMM;
  if (!r->fix_valid) return GPS_NO_FIX;
  out->num_sat = r->num_satellites;
  out->latitude = r->latitude;
  out->longitude = r->longitude;
  out->altitude = r->altitude;
  out->horz_prec = r->horz_prec;
  out->hour = r->hour;
  out->minute = r->minute;
  out->second = r->second;
  return GPS_FIX;
}

double asc_conv_coord(const char* text, int len) {
  char s[FIELD_TEXT_MAX + 1];
  field_text(text, len, s);
  const char* dot = strchr(s, '.');
  int point = dot ? (int)(dot - s) : (int)strlen(s);
  // Expects ddmm.mmmm or dddmm.mmmm: a '.' with at least four characters before it, all of them
  // digits. Anything else gives 0.
  if (!dot || point < 4) return 0;
  for (int i = 0; i < point; ++i)
    if (s[i] < '0' || s[i] > '9') return 0;
  char deg[FIELD_TEXT_MAX + 1];
  memcpy(deg, s, (size_t)(point - 2));
  deg[point - 2] = 0;
  double minutes = strtod(s + point - 2, nullptr);
  // The last two integer digits and the fraction are minutes. So "4807.038" gives 48 + 7.038/60 =
  // 48.1173, and "01131.000" gives 11 + 31/60 = 11.5167.
  return atoi(deg) + minutes / 60.0;
}

int asc_conv_int(const char* text, int len) {
  char s[FIELD_TEXT_MAX + 1];
  field_text(text, len, s);
  // Only leading digits are read, so text that does not start with a number gives 0, as strtol
  // does.
  return (int)strtol(s, nullptr, 10);
}

double asc_conv_float(const char* text, int len) {
  char s[FIELD_TEXT_MAX + 1];
  field_text(text, len, s);
  return strtod(s, nullptr);
}
