// The export formats on their own: ISO 8601 times, N42.42-2011 written,
// validated against the standard's schema and read back, CSV both ways,
// the simulator's text, and the link's wrapped 32-bit times.
#include "exp_csv.h"
#include "exp_n42.h"
#include "exp_text.h"
#include "exp_time.h"
#include "n42_schema.h"
#include "spec_file.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Skips the current test when the schema file is absent. The message joins the path by literal
// concatenation, so TQ70_N42_XSD has to be a string literal.
#define SKIP_WITHOUT_SCHEMA()                                                                        \
  if (!N42Schema::get().present()) GTEST_SKIP() << "N42 schema absent: " TQ70_N42_XSD

exp_spectrum_t spectrum(size_t channels, long long live_us, long long real_us, unsigned seed) {
  exp_spectrum_t s;
  s.live_us = live_us;
  s.real_us = real_us;
  s.start_s = 1796000000;
  // Deterministic counts from channel index and seed. The modulo keeps each count between 0 and
  // 996, and every channel whose index is a multiple of 7 is zero.
  for (size_t i = 0; i < channels; ++i) s.counts.push_back((i * 2654435761u + seed) % 997 * (i % 7 == 0 ? 0 : 1));
  return s;
}

// An assay-like document: two binnings, a calibration on one, a position,
// results above and below the detection limit.
exp_document_t assay_document() {
  exp_document_t d;
  d.instrument.serial = "BPC00001";
  // The second version holds <, & and quotes, which the XML writer has to escape; the N42 test
  // below expects it back with the spaces around & turned into underscores.
  d.instrument.versions = {{"corvid", "1.4.2"}, {"gpp", "7 <beta> & \"rc\""}};
  exp_measurement_t m;
  m.description = "assay 12 of 300 s";
  m.spectra.push_back(spectrum(1024, 296123456, 300000001, 1));
  m.spectra.push_back(spectrum(256, 296123456, 300000001, 2));
  m.spectra[0].has_cal = true;
  m.spectra[0].cal[0] = -1.25;
  m.spectra[0].cal[1] = 3.0078125;
  m.spectra[0].cal[2] = 1.5e-6;
  m.method = "Soil & rock";
  m.quality_of_fit = 1.0625;
  // Fields as the checks below read them: name, units, value, uncertainty, below the detection
  // limit, above the alarm limit. U is below the limit, with uncertainty -1 and value 0.5.
  exp_nuclide_t k{"K", "%", 1.75, 0.125, false, true};
  exp_nuclide_t u{"U", "ppm", 0.5, -1, true, false};
  m.nuclides = {k, u};
  m.position = {true, 49.1234567, 16.7654321, 183.5};
  d.measurements.push_back(m);
  return d;
}

// Counts and times must match exactly. A side without its own calibration is compared through the
// nominal coefficients for its channel count, so a spectrum written without one equals what a
// reader gives back with the nominal calibration filled in. Coefficients go through EXPECT_EQ, so
// each format has to carry them without rounding.
void expect_same_spectrum(const exp_spectrum_t& a, const exp_spectrum_t& b) {
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.live_us, b.live_us);
  EXPECT_EQ(a.real_us, b.real_us);
  EXPECT_EQ(a.start_s, b.start_s);
  double ca[3], cb[3];
  for (int k = 0; k < 3; ++k) ca[k] = a.cal[k], cb[k] = b.cal[k];
  if (!a.has_cal) exp_nominal_calibration(a.counts.size(), ca);
  if (!b.has_cal) exp_nominal_calibration(b.counts.size(), cb);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ca[k], cb[k]) << "coefficient " << k;
}

TEST(ExpTime, DurationsRoundTripToTheMicrosecond) {
  // The values include one just below 2^32 microseconds, others beyond it and one past a day, so a
  // duration cut to 32 bits would fail the round trip.
  for (long long us : {0LL, 1LL, 999999LL, 1000000LL, 296123456LL, 4294967295LL, 4999000000LL, 86400000001LL}) {
    long long back = -1;
    const std::string text = exp_duration_text(us);
    ASSERT_EQ(exp_duration_parse(text, &back), 0) << text;
    EXPECT_EQ(back, us) << text;
  }
  // Trailing zeros of the fraction are dropped: 296500000 µs is 296.5 s.
  EXPECT_EQ(exp_duration_text(296500000), "PT296.5S");
}

TEST(ExpTime, DurationsOfOtherWritersAndRefusals) {
  const struct {
    const char* text;
    long long us; // -1: refused
  } cases[] = {
      {"PT1M30.25S", 90250000},   {"P1DT2H", 93600000000},   {"P0Y0M0DT0H0M5S", 5000000},
      {"PT0.0000005S", 1},        {" PT7S ", 7000000},        {"P1Y", -1},
      {"P2M", -1},                {"-PT1S", -1},              {"PT", -1},
      {"P", -1},                  {"PT1.5M", -1},             {"PT1S2M", -1},
      {"PT5", -1},                {"1S", -1},                 {"PT999999999999999999999S", -1},
  };
  // Worked values: PT1M30.25S is 60 + 30.25 s, so 90250000 µs; P1DT2H is 26 h, so 93600 s;
  // PT0.0000005S, half a microsecond, comes out as 1. Years, months, a sign, a fraction on
  // minutes, units out of order, a missing unit and an overflowing number are all refused. us
  // starts at -2, and only accepted rows check it.
  for (const auto& c : cases) {
    long long us = -2;
    int rc = exp_duration_parse(c.text, &us);
    if (c.us < 0) {
      EXPECT_EQ(rc, -1) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(us, c.us) << c.text;
    }
  }
}

TEST(ExpTime, DateTimes) {
  long long s = 0;
  ASSERT_EQ(exp_datetime_parse(exp_datetime_text(1796000123), &s), 0);
  EXPECT_EQ(s, 1796000123);
  EXPECT_EQ(exp_datetime_text(0), "1970-01-01T00:00:00Z");
  // An offset is folded into UTC, so 12:00+02:00 becomes 10:00Z, and a time without a zone is read
  // as UTC with its fraction dropped. A date alone, month 13 and an unknown zone letter are
  // refused.
  ASSERT_EQ(exp_datetime_parse("2024-02-29T12:00:00+02:00", &s), 0);
  EXPECT_EQ(exp_datetime_text(s), "2024-02-29T10:00:00Z");
  ASSERT_EQ(exp_datetime_parse("2024-02-29T12:00:00.75", &s), 0);
  EXPECT_EQ(exp_datetime_text(s), "2024-02-29T12:00:00Z");
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-01-01", "2024-01-01T00:00:00Q", "yesterday"})
    EXPECT_EQ(exp_datetime_parse(bad, &s), -1) << bad;
}

TEST(ExpTime, WrappedLinkTimesAreRefused) {
  const struct {
    uint32_t live, real;
    long long known;
    bool ok;
  } cases[] = {
      {296000000, 300000000, 300, true},
      {296000000, 300000000, EXP_UNKNOWN, true},
      {4200000000u, 4280000000u, 4280, true},
      // 4500 s of measurement: both times have gone round.
      {4200000000u - 0u, 205032704u, 4500, false},
      {205000000u, 205032704u, 4500, false},
      // Within the margin of the wrap: refused rather than trusted.
      {4290000000u, 4294000000u, 4294, false},
      // Live above real: the real time wrapped.
      {4000000000u, 5000000u, EXP_UNKNOWN, false},
  };
  // Each row holds 32-bit live and real microseconds, the known duration in seconds or
  // EXP_UNKNOWN, and whether the pair is accepted. 4500 s is 4500000000 µs, which wraps to
  // 4500000000 − 4294967296 = 205032704 in 32 bits; 4294 s lies within a second of the wrap at
  // about 4294.97 s.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(exp_check_link_times(c.live, c.real, c.known, &why) == 0, c.ok)
        << c.live << " " << c.real << " " << c.known << ": " << why;
    if (!c.ok) {
      // Each refusal has to name the wrap in its reason.
      EXPECT_NE(why.find("wrap"), std::string::npos) << why;
    }
  }
}

TEST(ExpN42, AssayDocumentIsValidAndHoldsTheStandardsElements) {
  SKIP_WITHOUT_SCHEMA();
  std::string xml, why;
  // Needs the schema: the whole written document is validated before single elements are picked
  // out by XPath.
  ASSERT_EQ(exp_n42_write(assay_document(), &xml, &why), 0) << why;
  EXPECT_EQ(N42Schema::get().validate(xml), "");
  auto x = [&](const char* e) { return n42_xpath(xml, e); };
  EXPECT_EQ(x("/n42:RadInstrumentData/n42:RadInstrumentInformation/n42:RadInstrumentIdentifier"),
            std::vector<std::string>{"BPC00001"});
  EXPECT_EQ(x("//n42:RadInstrumentInformation/n42:RadInstrumentModelName"), std::vector<std::string>{"TQ-70"});
  EXPECT_EQ(x("//n42:RadInstrumentVersion[n42:RadInstrumentComponentName='gpp']/n42:RadInstrumentComponentVersion"),
            std::vector<std::string>{"7 <beta>_&_\"rc\""});
  EXPECT_EQ(x("//n42:RadDetectorInformation/n42:RadDetectorCategoryCode"), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(x("//n42:RadMeasurement/n42:RealTimeDuration"), std::vector<std::string>{"PT300.000001S"});
  EXPECT_EQ(x("//n42:RadMeasurement/n42:Spectrum/n42:LiveTimeDuration"),
            (std::vector<std::string>{"PT296.123456S", "PT296.123456S"}));
  // Each spectrum refers to its calibration: the given one, and the
  // nominal 12 keV per channel of the 256-channel binning.
  auto cal1 = x("//n42:EnergyCalibration[@id=//n42:Spectrum[1]/@energyCalibrationReference]/n42:CoefficientValues");
  // Each calibration is found through its spectrum's energyCalibrationReference attribute, so a
  // wrong id gives an empty list and a shared id gives two lists.
  EXPECT_EQ(cal1, std::vector<std::string>{"-1.25 3.0078125 1.5e-06"});
  auto cal2 = x("//n42:EnergyCalibration[@id=//n42:RadMeasurement/n42:Spectrum[2]/@energyCalibrationReference]"
                "/n42:CoefficientValues");
  EXPECT_EQ(cal2, std::vector<std::string>{"0 12 0"});
  EXPECT_EQ(x("//n42:Nuclide/n42:NuclideName"), (std::vector<std::string>{"K", "U"}));
  // K, which is not below the detection limit, is identified; U, which is below it, is not, and
  // its 0.5 is expected as the minimum detectable activity.
  EXPECT_EQ(x("//n42:Nuclide/n42:NuclideIdentifiedIndicator"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(x("//n42:Nuclide[n42:NuclideName='K']/n42:NuclideActivityValue/@units"), std::vector<std::string>{"%"});
  EXPECT_EQ(x("//n42:Nuclide[n42:NuclideName='U']/n42:NuclideMinimumDetectableActivityValue"),
            std::vector<std::string>{"0.5"});
  EXPECT_EQ(x("//n42:GeographicPoint/n42:LatitudeValue"), std::vector<std::string>{"49.1234567"});
}

TEST(ExpN42, ReadsBackWhatItWrote) {
  const exp_document_t d = assay_document();
  std::string xml, why;
  ASSERT_EQ(exp_n42_write(d, &xml, &why), 0) << why;
  exp_document_t back;
  // Needs no schema: the reader alone must give back what the writer produced. Nuclide values are
  // compared exactly, the longitude within 1e-7.
  ASSERT_EQ(exp_n42_read(xml, &back, &why), 0) << why;
  EXPECT_EQ(back.instrument.serial, "BPC00001");
  EXPECT_EQ(back.instrument.versions[0], d.instrument.versions[0]);
  ASSERT_EQ(back.measurements.size(), 1u);
  const exp_measurement_t& m = back.measurements[0];
  ASSERT_EQ(m.spectra.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expect_same_spectrum(m.spectra[i], d.measurements[0].spectra[i]);
  EXPECT_EQ(m.method, "Soil & rock");
  ASSERT_EQ(m.nuclides.size(), 2u);
  EXPECT_EQ(m.nuclides[0].value, 1.75);
  EXPECT_EQ(m.nuclides[0].uncertainty, 0.125);
  EXPECT_FALSE(m.nuclides[0].below_detection_limit);
  EXPECT_TRUE(m.nuclides[0].above_alarm_limit);
  EXPECT_TRUE(m.nuclides[1].below_detection_limit);
  EXPECT_EQ(m.nuclides[1].value, 0.5);
  EXPECT_TRUE(m.position.valid);
  EXPECT_NEAR(m.position.longitude, 16.7654321, 1e-7);
}

TEST(ExpN42, RefusesWhatItCannotWriteWhole) {
  exp_document_t d = assay_document();
  std::string xml, why;
  d.measurements[0].spectra[1].live_us = EXP_UNKNOWN;
  // An unknown live time on one of the two spectra refuses the whole document with a reason, and
  // xml is left empty rather than half written. A document without measurements is refused as
  // well.
  EXPECT_EQ(exp_n42_write(d, &xml, &why), -1);
  EXPECT_NE(why.find("live time"), std::string::npos) << why;
  EXPECT_TRUE(xml.empty());
  d.measurements.clear();
  EXPECT_EQ(exp_n42_write(d, &xml, &why), -1);
}

TEST(ExpN42, ReaderRefusesMalformedDocumentsWithTheReason) {
  const std::string ns = "xmlns=\"http://physics.nist.gov/N42/2011/N42\"";
  // A minimal 2011-namespace document with one spectrum, into which each case puts its own channel
  // data and live time.
  auto doc = [&](const std::string& channel_data, const std::string& live = "PT1S") {
    return "<RadInstrumentData " + ns +
           "><RadMeasurement id=\"m\"><StartDateTime>2026-01-01T00:00:00Z</StartDateTime>"
           "<RealTimeDuration>PT2S</RealTimeDuration><Spectrum id=\"s\" energyCalibrationReference=\"c\">"
           "<LiveTimeDuration>" +
           live + "</LiveTimeDuration>" + channel_data + "</Spectrum></RadMeasurement></RadInstrumentData>";
  };
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"not xml", "not well-formed"},
      {"<RadInstrumentData/>", "2011 namespace"},
      {"<RadInstrumentData " + ns + "/>", "no RadMeasurement"},
      {doc("<ChannelData>1 2.5 3</ChannelData>"), "'2.5' is not a whole count"},
      {doc("<ChannelData>1 -2</ChannelData>"), "not a whole count"},
      {doc("<ChannelData>1 x</ChannelData>"), "not a number"},
      {doc("<ChannelData compressionCode=\"CountedZeroes\">1 0</ChannelData>"), "counted zeroes"},
      {doc("<ChannelData compressionCode=\"CountedZeroes\">0 99999999</ChannelData>"), "counted zeroes"},
      {doc("<ChannelData compressionCode=\"Zip\">1</ChannelData>"), "'Zip'"},
      {doc("<ChannelData>1</ChannelData>", "P1Y"), "LiveTimeDuration"},
      {doc(""), "no ChannelData"},
  };
  // With CountedZeroes, a 0 must be followed by the length of its run. "1 0" therefore ends too
  // early, and "0 99999999" asks for too long a run. Each refusal must leave d without
  // measurements.
  for (const auto& c : cases) {
    exp_document_t d;
    std::string why;
    EXPECT_EQ(exp_n42_read(c.text, &d, &why), -1) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
    EXPECT_TRUE(d.measurements.empty());
  }
  exp_document_t d;
  std::string why;
  // Worked example: 4, then "0 3" expands to three zero channels, then 7, giving five channels.
  ASSERT_EQ(exp_n42_read(doc("<ChannelData compressionCode=\"CountedZeroes\">4 0 3 7</ChannelData>"), &d, &why), 0)
      << why;
  EXPECT_EQ(d.measurements[0].spectra[0].counts, (std::vector<uint64_t>{4, 0, 0, 0, 7}));
}

TEST(ExpN42, ExternalEntitiesAreNeverRead) {
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
      "<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\"><RadInstrumentInformation>"
      "<RadInstrumentIdentifier>&e;</RadInstrumentIdentifier></RadInstrumentInformation>"
      "<RadMeasurement id=\"m\"><StartDateTime>2026-01-01T00:00:00Z</StartDateTime>"
      "<RealTimeDuration>PT2S</RealTimeDuration><Spectrum id=\"s\" energyCalibrationReference=\"c\">"
      "<LiveTimeDuration>PT1S</LiveTimeDuration><ChannelData>1 2</ChannelData></Spectrum></RadMeasurement>"
      "</RadInstrumentData>";
  exp_document_t d;
  std::string why;
  // The reader may accept or refuse a document that declares an external entity on a local file.
  // If it accepts, the identifier must be empty, which shows the entity was not expanded.
  if (exp_n42_read(text, &d, &why) == 0) {
    EXPECT_EQ(d.instrument.serial, "");
  }
}

TEST(ExpCsv, OneSpectrumRoundTrips) {
  exp_document_t d = assay_document();
  // Cut to one spectrum for the channel, energy and counts layout checked below.
  d.measurements[0].spectra.resize(1);
  std::string text, why;
  ASSERT_EQ(exp_csv_write(d, &text, &why), 0) << why;
  EXPECT_TRUE(exp_csv_looks_like(text));
  // Channel 0's energy is the offset -1.25 written with three decimals, and the method line keeps
  // & as it is.
  EXPECT_NE(text.find("\nchannel,energy_keV,counts\n0,-1.250,"), std::string::npos);
  EXPECT_NE(text.find("# method,Soil & rock\n"), std::string::npos);
  exp_document_t back;
  ASSERT_EQ(exp_csv_read(text, &back, &why), 0) << why;
  ASSERT_EQ(back.measurements.size(), 1u);
  expect_same_spectrum(back.measurements[0].spectra[0], d.measurements[0].spectra[0]);
  EXPECT_EQ(back.instrument.serial, "BPC00001");
  ASSERT_EQ(back.measurements[0].nuclides.size(), 2u);
  EXPECT_TRUE(back.measurements[0].nuclides[1].below_detection_limit);
}

TEST(ExpCsv, SeveralSpectraOneARowRoundTrip) {
  exp_document_t d;
  for (unsigned k = 0; k < 3; ++k) {
    exp_measurement_t m;
    m.spectra.push_back(spectrum(1024, 950000 + k, 1000000, k));
    d.measurements.push_back(m);
  }
  // An unknown live time in the middle row still writes and reads back, while N42 refuses it.
  d.measurements[1].spectra[0].live_us = EXP_UNKNOWN;
  std::string text, why;
  ASSERT_EQ(exp_csv_write(d, &text, &why), 0) << why;
  exp_document_t back;
  ASSERT_EQ(exp_csv_read(text, &back, &why), 0) << why;
  ASSERT_EQ(back.measurements.size(), 3u);
  for (size_t k = 0; k < 3; ++k) expect_same_spectrum(back.measurements[k].spectra[0], d.measurements[k].spectra[0]);

  // All rows must share one channel count, and the refusal names both, 1024 and 256.
  d.measurements[2].spectra[0] = spectrum(256, 1, 2, 3);
  EXPECT_EQ(exp_csv_write(d, &text, &why), -1);
  EXPECT_NE(why.find("1024 and 256"), std::string::npos) << why;
}

TEST(ExpCsv, MalformedInputNamesTheLine) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"1,2,3\n", "no header line"},
      {"channel,energy_keV,counts\n0,0,1\n1,3,x\n", "line 3: count 'x'"},
      {"channel,energy_keV,counts\n0,0,1\n0,0,2\n", "line 3: channel 0 already given on line 2"},
      {"channel,energy_keV,counts\n99999,0,1\n", "line 2: channel '99999'"},
      {"channel,energy_keV,counts\n0,0,-1\n", "count '-1'"},
      {"# live_time_s,abc\nchannel,counts\n0,1\n", "live_time_s 'abc'"},
      {"channel,counts\n", "no channels"},
      {"start,live_time_s,real_time_s,cal_offset_keV,cal_slope_keV,cal_quad_keV,c0,c1\n,1,2,0,3,0,5\n",
       "line 2: 7 fields"},
      {"start,live_time_s,real_time_s,cal_offset_keV,cal_slope_keV,cal_quad_keV,c0\nnow,1,2,0,3,0,5\n",
       "line 2: start 'now'"},
  };
  for (const auto& c : cases) {
    exp_document_t d;
    std::string why;
    EXPECT_EQ(exp_csv_read(c.text, &d, &why), -1) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
  }
}

TEST(ExpText, SimulatorFormatReadsBackThroughTheSpectrumReader) {
  exp_spectrum_t s = spectrum(1024, 900001, 1000002, 4);
  std::string text, why;
  ASSERT_EQ(exp_sim_write(s, &text, &why), 0) << why;
  spec_file_t f;
  ASSERT_EQ(spec_file_parse(text, SPEC_FORMAT_SIM, &f, &why), 0) << why;
  EXPECT_EQ(f.live_time_us, 900001);
  EXPECT_EQ(f.clock_time_us, 1000002);
  ASSERT_EQ(f.counts.size(), 1024u);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ((uint64_t)f.counts[i], s.counts[i]) << i;
  // The simulator format is written only for 1024 channels, and a count of 2^31 is refused.
  EXPECT_EQ(exp_sim_write(spectrum(256, 1, 1, 0), &text, &why), -1);
  s.counts[3] = 1ull << 31;
  EXPECT_EQ(exp_sim_write(s, &text, &why), -1);
}

// A measured spectrum of another instrument goes through N42 and CSV and
// comes back whole.
TEST(ExpFormats, MeasuredSpectrumRoundTripsThroughEveryFormat) {
  // The test skips when this spectrum file cannot be read.
  const std::string path = std::string(TQ70_SPECTRA_DIR) + "/nai_digibase_bg_cs137_co60_1024ch.txt";
  spec_file_t f;
  std::string why;
  if (spec_file_read(path, SPEC_FORMAT_PAIRS, &f, &why) != 0) GTEST_SKIP() << "measured spectrum absent: " << why;
  exp_document_t d;
  exp_measurement_t m;
  exp_spectrum_t s;
  for (int c : f.counts) s.counts.push_back((uint64_t)c);
  s.live_us = 296000000;
  s.real_us = 300000000;
  s.start_s = 1518170616;
  s.has_cal = true;
  // These coefficients include a quadratic term and several digits, and both formats must carry
  // them exactly for the comparisons below.
  s.cal[0] = -18.03, s.cal[1] = 6.28909, s.cal[2] = 7.24e-4;
  m.spectra.push_back(s);
  d.measurements.push_back(m);
  std::string xml, csv;
  ASSERT_EQ(exp_n42_write(d, &xml, &why), 0) << why;
  // Validation runs only when the schema is present; the round trips below run in any case.
  if (N42Schema::get().present()) {
    EXPECT_EQ(N42Schema::get().validate(xml), "");
  }
  exp_document_t from_n42, from_csv;
  ASSERT_EQ(exp_n42_read(xml, &from_n42, &why), 0) << why;
  // CSV is written from what the N42 reader gave back, so both comparisons against s check the two
  // formats as a chain.
  ASSERT_EQ(exp_csv_write(from_n42, &csv, &why), 0) << why;
  ASSERT_EQ(exp_csv_read(csv, &from_csv, &why), 0) << why;
  expect_same_spectrum(from_n42.measurements[0].spectra[0], s);
  expect_same_spectrum(from_csv.measurements[0].spectra[0], s);
}

} // namespace
