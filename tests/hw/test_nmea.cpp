// The NMEA parser of the GPS receiver: fixes from GGA sentences, and every
// field and the checksum read within what was stored.
#include "board_files.h"
#include "hw/gps_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void feed(gps_parse_rec_t* r, const std::string& s) { gps_parse(r, s.data(), (int)s.size()); }

const char* const PART_GGA = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";

struct GgaCase {
  const char* name;
  std::string body;
  double lat, lon;
};

TEST(NmeaParse, GgaSentencesGiveTheirFix) {
  const GgaCase cases[] = {
      {"north east", PART_GGA, 48.1173, 11.5167},
      {"south west", "GPGGA,123519,4807.038,S,01131.000,W,1,08,0.9,545.4,M,46.9,M,,", -48.1173, -11.5167},
  };
  for (const GgaCase& c : cases) {
    SCOPED_TRACE(c.name);
    gps_parse_rec_t r;
    gps_parse_init(&r);
    feed(&r, nmea_sentence(c.body));
    EXPECT_EQ(1, r.comm_valid);
    EXPECT_EQ(1, r.data_cntr);
    gps_coords_t g;
    ASSERT_EQ(GPS_FIX, gps_parse_coords(&r, &g));
    EXPECT_NEAR(c.lat, g.latitude, 1e-4);
    EXPECT_NEAR(c.lon, g.longitude, 1e-4);
    EXPECT_EQ(8, g.num_sat);
    EXPECT_FLOAT_EQ(0.9f, g.horz_prec);
    EXPECT_FLOAT_EQ(545.4f, g.altitude);
    EXPECT_EQ(12, g.hour);
    EXPECT_EQ(35, g.minute);
    EXPECT_EQ(19, g.second);
    EXPECT_EQ(1, r.suspend_cntr);
  }
}

TEST(NmeaParse, EmptyLatitudeGivesZeroAndStillCounts) {
  gps_parse_rec_t r;
  gps_parse_init(&r);
  feed(&r, nmea_sentence("GPGGA,123519,,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  EXPECT_EQ(1, r.comm_valid);
  EXPECT_EQ(0.0f, r.latitude);
  EXPECT_NEAR(11.5167, r.longitude, 1e-4);
}

// Sentences the parser must drop: nothing of them reaches the fix.
TEST(NmeaParse, BrokenSentencesAreDropped) {
  std::string good = nmea_sentence(PART_GGA);
  std::string wrong_sum = good;
  wrong_sum[wrong_sum.size() - 3] = wrong_sum[wrong_sum.size() - 3] == '0' ? '1' : '0';
  std::string no_star = "$" + std::string(PART_GGA) + "\r\n";
  std::string long_one = nmea_sentence(std::string(PART_GGA) + std::string(40, 'X'));
  std::string other = nmea_sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  const std::pair<const char*, std::string> cases[] = {
      {"wrong checksum", wrong_sum},
      {"no checksum", no_star},
      {"longer than the sentence buffer", long_one},
      {"not a GGA", other},
      {"no dollar", good.substr(1)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    gps_parse_rec_t r;
    gps_parse_init(&r);
    feed(&r, text);
    EXPECT_EQ(0, r.comm_valid);
    EXPECT_EQ(0, r.data_cntr);
    EXPECT_EQ(-1, r.index);
  }
}

TEST(NmeaParse, LowerCaseChecksumDigitsCount) {
  gps_parse_rec_t r;
  gps_parse_init(&r);
  feed(&r, nmea_sentence("GPGGA,000001,0000.000,N,00000.000,E,1,04,2.0,1.0,M,,M,,"));
  EXPECT_EQ(1, r.data_cntr);
  // A time whose checksum has a letter among its digits.
  std::string t;
  for (int sec = 2; sec < 60 && t.find_first_of("ABCDEF", t.find('*') + 1) == std::string::npos; ++sec)
    t = nmea_sentence("GPGGA,0000" + std::to_string(10 + sec) + ",0100.000,N,00100.000,E,1,05,2.0,1.0,M,,M,,");
  size_t star = t.find('*');
  ASSERT_NE(std::string::npos, t.find_first_of("ABCDEF", star + 1));
  t[star + 1] = (char)tolower(t[star + 1]);
  t[star + 2] = (char)tolower(t[star + 2]);
  feed(&r, t);
  EXPECT_EQ(2, r.data_cntr);
  EXPECT_EQ(5, r.num_satellites);
}

// A sentence that ends right after its '*' must not take its checksum from
// whatever an earlier, longer sentence left in the buffer.
TEST(NmeaParse, ChecksumIsReadOnlyFromThisSentence) {
  gps_parse_rec_t r;
  gps_parse_init(&r);
  // Body of the short sentence, and what its checksum digits would be.
  std::string body = "GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4";
  std::string full = nmea_sentence(body);
  std::string digits = full.substr(full.find('*') + 1, 2);
  // A longer sentence first puts exactly those digits where the short one
  // ends (it fails its own checksum and is dropped).
  std::string filler = "$" + body + "X" + digits + "ZZZZ*00\r\n";
  feed(&r, filler);
  ASSERT_EQ(0, r.data_cntr);
  feed(&r, "$" + body + "*\n");
  EXPECT_EQ(0, r.data_cntr);
  EXPECT_EQ(0, r.comm_valid);
}

// Fields are converted from their own characters only: a field that runs on
// without a terminator, or longer than a number can be, reads as its first
// twenty characters.
TEST(NmeaParse, FieldConvertersStayInsideTheirField) {
  const char text[] = "4807.038XYZ";
  EXPECT_NEAR(48.1173, asc_conv_coord(text, 8), 1e-4);
  EXPECT_EQ(0.0, asc_conv_coord("807.038", 7)); // point before position 4
  EXPECT_EQ(0.0, asc_conv_coord("", 0));
  EXPECT_EQ(12, asc_conv_int("1234", 2));
  char unterminated[4] = {'5', '4', '5', '.'};
  EXPECT_DOUBLE_EQ(545.0, asc_conv_float(unterminated, 3));
  std::string digits(40, '1');
  EXPECT_DOUBLE_EQ(11111111111111111111.0, asc_conv_float(digits.data(), (int)digits.size()));
}

TEST(NmeaParse, MoreThanEighteenFieldsMergeIntoTheLast) {
  std::string body = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,";
  for (int i = 0; i < 5; ++i) body += ",9";
  ASSERT_LT(body.size() + 4, (size_t)GPS_SENTENCE_MAX);
  gps_parse_rec_t r;
  gps_parse_init(&r);
  feed(&r, nmea_sentence(body));
  EXPECT_EQ(GPS_FIELDS_MAX, r.arg_cnt);
  EXPECT_EQ(1, r.data_cntr);
  int last = GPS_FIELDS_MAX - 1;
  ASSERT_LE(r.arg_pos[last] + r.arg_len[last], GPS_SENTENCE_MAX);
  EXPECT_NE(nullptr, memchr(r.sentence + r.arg_pos[last], ',', (size_t)r.arg_len[last]));
}

TEST(NmeaParse, NoBytesClearsTheFix) {
  gps_parse_rec_t r;
  gps_parse_init(&r);
  feed(&r, nmea_sentence(PART_GGA));
  gps_coords_t g;
  ASSERT_EQ(GPS_FIX, gps_parse_coords(&r, &g));
  gps_parse(&r, nullptr, 0);
  EXPECT_EQ(GPS_NO_COMM, gps_parse_coords(&r, &g));
  EXPECT_EQ(0.0f, g.latitude);
}

// The project's track replayed whole: each good GGA gives its fix, a GGA
// without a fix reports "no fix" with the position cleared, and corrupted
// copies change nothing.
TEST(NmeaParse, GeneratedTrackGivesItsKnownFixes) {
  gps_parse_rec_t r;
  gps_parse_init(&r);
  int accepted = 0, fixes = 0, no_fix = 0;
  gps_coords_t last = {};
  int last_state = GPS_NO_COMM;
  for (const track_line_t& l : nmea_track(30)) {
    feed(&r, l.text);
    if (!l.gga) continue;
    gps_coords_t g;
    int state = gps_parse_coords(&r, &g);
    if (!l.checksum_ok) {
      EXPECT_EQ(last_state, state);
      EXPECT_EQ(last.latitude, g.latitude);
      continue;
    }
    ++accepted;
    EXPECT_EQ(accepted, r.data_cntr);
    if (l.quality == 0) {
      ++no_fix;
      EXPECT_EQ(GPS_NO_FIX, state);
      EXPECT_EQ(0.0f, g.latitude);
    } else {
      ++fixes;
      ASSERT_EQ(GPS_FIX, state);
      EXPECT_NEAR(l.lat, g.latitude, 2e-5);
      EXPECT_NEAR(l.lon, g.longitude, 2e-5);
      EXPECT_NEAR(l.alt, g.altitude, 1e-3);
      EXPECT_EQ(l.sats, g.num_sat);
      EXPECT_EQ(l.second, g.second);
    }
    last = g;
    last_state = state;
  }
  EXPECT_GT(fixes, 0);
  EXPECT_GT(no_fix, 0);
}

} // namespace
