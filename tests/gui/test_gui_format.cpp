// Dose, dose-rate and coordinate formatting and the session keys.
#include "gui_app.h"
#include "utils/dose_utils.h"
#include "utils/gps_utils.h"

#include <QColor>
#include <cmath>

namespace {

struct DoseCase {
  float value;
  int unit;
  const char* number;
  const char* unit_text;
};

// The cases read the value in nano units and step the prefix by 1000 only above 1000: 1000 stays
// "1000 nGy", while 1001 becomes "1.0 µGy". Roentgen starts one prefix higher, so 5.25 gives µR
// and 1500 gives mR. Gray tops out at milli, so 3e9 gives 3000 mGy. Below 10 one decimal is shown,
// from 10 up none (42.4 gives 42), and negatives get three decimals.
TEST(FormatDose, NumberAndPrefixedUnit) {
  const QString micro(QChar(0xB5));
  const DoseCase cases[] = {
      {850, DOSE_SV, "850", "nSv"},
      {8500, DOSE_SV, "8.5", "\xC2\xB5Sv"},
      {2500000, DOSE_SV, "2.5", "mSv"},
      {5.25f, DOSE_GY, "5.3", "nGy"},
      {5.25f, DOSE_R, "5.3", "\xC2\xB5R"},
      {42.4f, DOSE_GY, "42", "nGy"},
      {-0.5f, DOSE_GY, "-0.500", "nGy"},
      {0, DOSE_GY, "0.0", "nGy"},
      {10, DOSE_GY, "10", "nGy"}, // exactly 10 formats like its neighbours above
      {1000, DOSE_GY, "1000", "nGy"},
      {1001, DOSE_GY, "1.0", "\xC2\xB5Gy"},
      {1500, DOSE_R, "1.5", "mR"},
      {2500000, DOSE_R, "2.5", "R"},
      {3e9f, DOSE_GY, "3000", "mGy"},
      {7, 9, "7.0", "nGy"}, // an unknown unit code shows gray
  };
  for (const DoseCase& c : cases) {
    // The number starts as "unchanged" so that a call which never writes it fails the comparison.
    // It is trimmed because the number is padded to a field; the untrimmed checks below compare
    // the exact string.
    QString number = "unchanged", unit;
    formatDose(c.value, c.unit, &number, &unit);
    EXPECT_EQ(number.trimmed().toStdString(), c.number) << c.value << " unit " << c.unit;
    EXPECT_EQ(unit.toStdString(), c.unit_text) << c.value << " unit " << c.unit;
  }
  QString number, unit;
  formatDose(8500, DOSE_SV, &number, &unit);
  // The unit is built here from the code point itself, so this check does not depend on how
  // toStdString encodes the micro sign in the loop above.
  EXPECT_EQ(unit, micro + "Sv");
  formatDose(3, DOSE_GY, &number, &unit);
  EXPECT_EQ(number, "3.0"); // field of two characters: no padding needed
  formatDose(-2, DOSE_GY, &number, &unit);
  EXPECT_EQ(number, "-2.000");
}

// Gray passes through unchanged, while sievert and roentgen are scaled by fixed factors. An
// unknown code (3) gives 0, unlike formatDose, which shows an unknown unit as gray.
TEST(FormatDose, ConversionToGray) {
  EXPECT_FLOAT_EQ(dose_conv_to_gy(100, DOSE_GY), 100);
  EXPECT_FLOAT_EQ(dose_conv_to_gy(100, DOSE_SV), 114.2f);
  EXPECT_FLOAT_EQ(dose_conv_to_gy(100, DOSE_R), 10);
  EXPECT_FLOAT_EQ(dose_conv_to_gy(100, 3), 0);
}

// The degrees stay unsigned and hemi carries the sign: 1 for negative input, 0 otherwise.
struct CoordCase {
  double coord;
  int degrees, minutes;
  double seconds;
  int hemi;
};

// Worked case: 16.60805 gives 16 degrees; 0.60805 × 60 = 36.483 gives 36 minutes; 0.483 × 60 =
// 28.98 seconds.
TEST(FormatCoord, DegreesMinutesSecondsAndHemisphere) {
  const CoordCase cases[] = {
      {-12.5, 12, 30, 0, 1},
      {49.2, 49, 12, 0, 0},
      {16.60805, 16, 36, 28.98, 0},
      {-0.5, 0, 30, 0, 1}, // south of the equator though the degrees truncate to 0
      {0.25, 0, 15, 0, 0},
      {-179.999722, 179, 59, 59, 1},
  };
  for (const CoordCase& c : cases) {
    // The outputs are preset to -1 so that any output the call leaves unwritten fails its check.
    int d = -1, m = -1, h = -1;
    double s = -1;
    formatCoord(c.coord, d, m, s, h);
    EXPECT_EQ(d, c.degrees) << c.coord;
    EXPECT_EQ(m, c.minutes) << c.coord;
    EXPECT_NEAR(s, c.seconds, 0.01) << c.coord;
    EXPECT_EQ(h, c.hemi) << c.coord;
  }
}

TEST(FormatCoord, NonsenseFixShowsZero) {
  // NaN, infinity and a value far outside ±180 all come back as zero, including the hemisphere.
  for (double bad : {std::nan(""), HUGE_VAL, -1e12}) {
    int d = -1, m = -1, h = -1;
    double s = -1;
    formatCoord(bad, d, m, s, h);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(h, 0);
  }
}

// These keys exist only because guiApp stored the defaults for 320 x 240, so this test needs the
// GuiTest fixture. A missing key returns the given default, and a removed key reads back as an
// invalid QVariant.
TEST_F(GuiTest, SessionKeysOfTheDisplay) {
  SessionSettings& s = SessionSettings::instance();
  EXPECT_EQ(s.value("Display/Width").toInt(), 320);
  EXPECT_EQ(s.value("Display/Height").toInt(), 240);
  EXPECT_EQ(s.value("Display/Statusbar/Height").toInt(), 20);
  EXPECT_EQ(s.value("Colors/Table/Active").value<QColor>(), QColor(49, 72, 194, 255));
  EXPECT_EQ(s.value("Colors/Button/Inactive").value<QColor>(), QColor(63, 63, 63, 255));
  EXPECT_EQ(s.value("Display/SessingsDialog/Height-scroll").toInt(), 92);
  EXPECT_EQ(s.value("No/Such/Key", 7).toInt(), 7);
  s.setValue("Test/Key", 5);
  s.remove("Test/Key");
  EXPECT_FALSE(s.value("Test/Key").isValid());
}

} // namespace
