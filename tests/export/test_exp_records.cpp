// Stored records in the export formats, built as the store builds them:
// the store's own records turned into bulk-transfer entries by its own
// conversion, then exported.
#include "exp_n42.h"
#include "exp_records.h"
#include "n42_schema.h"
#include "store/db_wire.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Builds a stored GPS sample that the exports count as a fix: flags 1, seven satellites, and a
// time of 10:20 with the given second, so fix(..., 0) shows up later as "10:20:00" in the alarm
// CSV.
db_gps_data_t fix(float lat, float lon, float alt, int sec) {
  db_gps_data_t g{};
  g.flags = 1;
  g.satelittes = 7;
  g.latitude = lat;
  g.longitude = lon;
  g.altitude = alt;
  g.hour = 10;
  g.minute = 20;
  g.second = sec;
  return g;
}

// Three seconds: a fix, none (0, 0 as stored), a fix.
std::unique_ptr<R52_survey_entry> survey_entry(int record_id, int seconds = 3) {
  // The record lives on the heap and is zeroed with memset, so every second past num_seconds and
  // every field not set below reads 0.
  auto rec = std::make_unique<db_survey_record_t>();
  memset((void*)rec.get(), 0, sizeof *rec);
  rec->record_id = record_id;
  rec->timestamp = 1796000000;
  rec->num_seconds = seconds;
  // Second i gets gamma 100+i, dose rate 85.5+i and dose 0.25*(i+1). Every third second from 1 on
  // gets a zeroed GPS sample (0, 0). For second 1 that gives 101, 86.5 and 0.5 with no position,
  // which the CSV test checks.
  for (int i = 0; i < seconds; ++i) {
    rec->gamma_total[i] = 100 + i;
    rec->dose_rate[i] = 85.5f + (float)i;
    rec->dose[i] = 0.25f * (float)(i + 1);
    rec->gps_data[i] = i % 3 == 1 ? db_gps_data_t{} : fix(49.5f, 16.25f, 200.0f, i);
  }
  auto e = std::make_unique<R52_survey_entry>();
  // Goes through the store's own conversion, so the exports see the same entry layout the store
  // produces.
  db_wire_survey_entry(rec.get(), e.get());
  return e;
}

std::unique_ptr<R52_assay_entry> assay_entry(int assay_seconds) {
  auto rec = std::make_unique<db_assay_record_t>();
  memset((void*)rec.get(), 0, sizeof *rec);
  rec->record_id = 4;
  rec->timestamp = 1796000000;
  rec->assay_time = assay_seconds;
  // One loop fills both buffers: spect gets 1024 channels and spect256 gets 256.
  for (db_spectrum_t* s : {&rec->spect, &rec->spect256}) {
    s->nch = s == &rec->spect ? 1024 : 256;
    // Times are in microseconds, and live time is 99% of clock time. At 300 s that is 300000000
    // and 297000000, the values checked in the N42 test.
    s->clock_time = (int64_t)assay_seconds * 1000000;
    s->live_time = (int64_t)assay_seconds * 990000;
    // (i*37)%101 gives uneven counts between 0 and 100, so a channel that is shifted or dropped
    // changes the output.
    for (int i = 0; i < s->nch; ++i) s->spectrum[i] = (i * 37) % 101;
  }
  db_assay_results_t& r = rec->result;
  r.count = 2;
  snprintf(r.method, sizeof r.method, "Soil");
  r.q_of_fit = 1.5f;
  // K carries corr 0.5, which the N42 test expects as the nuclide's activity uncertainty.
  snprintf(r.results[0].name, 8, "K");
  snprintf(r.results[0].unit, 8, "%%");
  r.results[0].value = 1.25f;
  r.results[0].corr = 0.5f;
  snprintf(r.results[1].name, 8, "Th");
  snprintf(r.results[1].unit, 8, "ppm");
  r.results[1].value = 2.0f;
  r.results[1].det_limit = 1; // below the detection limit: value is the limit
  rec->gps_data = fix(49.5f, 16.25f, 200.0f, 0);
  auto e = std::make_unique<R52_assay_entry>();
  db_wire_assay_entry(rec.get(), e.get());
  return e;
}

// The numbers of the first coordinates array after from.
std::vector<double> coordinates(const std::string& json, size_t from) {
  std::vector<double> v;
  size_t at = json.find("\"coordinates\":[", from);
  if (at == std::string::npos) return v;
  double a, b, c;
  if (sscanf(json.c_str() + at + 15, "%lf,%lf,%lf", &a, &b, &c) == 3) v = {a, b, c};
  return v;
}

TEST(ExpRecords, SurveyGeoJsonIsLongitudeFirstAndNullWithoutAFix) {
  auto e = survey_entry(9);
  const std::string json = exp_survey_geojson({*e});
  // rfind with position 0 only matches at the start, so this is a prefix check. The same idiom is
  // used below.
  ASSERT_EQ(json.rfind("{\"type\":\"FeatureCollection\",\"features\":[", 0), 0u) << json;
  // One feature a second.
  std::vector<size_t> features;
  // ++at moves past the current match so find does not return it again.
  for (size_t at = 0; (at = json.find("{\"type\":\"Feature\"", at)) != std::string::npos; ++at) features.push_back(at);
  ASSERT_EQ(features.size(), 3u);
  // The first second has a fix and its point is written longitude first: 16.25, then 49.5, then
  // the altitude.
  EXPECT_EQ(coordinates(json, features[0]), (std::vector<double>{16.25, 49.5, 200.0}));
  // Second 1 has no fix, so its feature carries a null geometry and no point.
  EXPECT_EQ(json.compare(features[1], 39, "{\"type\":\"Feature\",\"geometry\":null,\"prop"), 0)
      << json.substr(features[1], 60);
  // Second 1 is the record timestamp plus one second, one second after the 00:53:20 start.
  EXPECT_NE(json.find("\"time\":\"2026-11-30T00:53:21Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"dose_rate_nGy_h\":86.5"), std::string::npos);
  // No point at 0, 0 appears anywhere, so a missing fix is never exported as a real position.
  EXPECT_EQ(json.find("[0.0000000,0.0000000"), std::string::npos);
}

TEST(ExpRecords, SurveyCsvLeavesThePositionEmptyWithoutAFix) {
  auto a = survey_entry(9), b = survey_entry(10, 2);
  const std::string csv = exp_survey_csv({*a, *b});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = csv.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(csv.substr(at, nl - at));
  // One header line, three rows for record 9 and two for record 10.
  ASSERT_EQ(lines.size(), 1u + 3 + 2);
  // The columns begin with record id, second index, time, latitude, longitude, altitude,
  // satellites, dose rate, dose and gamma total.
  EXPECT_EQ(lines[1].rfind("9,0,2026-11-30T00:53:20Z,49.5000000,16.2500000,200.0,7,85.5,0.25,100,", 0), 0u) << lines[1];
  // Without a fix, latitude, longitude and altitude are left empty and the satellite count is 0.
  EXPECT_EQ(lines[2].rfind("9,1,2026-11-30T00:53:21Z,,,,0,86.5,0.5,101,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4].rfind("10,0,", 0), 0u) << lines[4];
}

TEST(ExpRecords, ASecondsCountBeyondTheRecordIsCutToIt) {
  auto e = survey_entry(3);
  // The count is far past the record's arrays. The CSV stops at R52_SURVEY_SECONDS rows, and a
  // negative count gives no features at all.
  e->num_seconds = 100000;
  const std::string csv = exp_survey_csv({*e});
  size_t lines = 0;
  for (char c : csv) lines += c == '\n';
  EXPECT_EQ(lines, 1u + R52_SURVEY_SECONDS);
  e->num_seconds = -5;
  EXPECT_EQ(exp_survey_geojson({*e}), "{\"type\":\"FeatureCollection\",\"features\":[]}\n");
}

TEST(ExpRecords, AlarmCsvHasOneRowPerSecondOfHistory) {
  auto rec = std::make_unique<db_alarm_record_t>();
  memset((void*)rec.get(), 0, sizeof *rec);
  rec->record_id = 3;
  rec->timestamp = 1796000000;
  // The mask is printed in hex as 0x40000102, and its label list is quoted because it contains
  // commas.
  rec->alarm_mask = 0x2 | 0x100 | (1 << 30);
  rec->num_survey_seconds = 4;
  rec->gps_data = fix(49.5f, 16.25f, 200.0f, 0);
  for (int i = 0; i < 4; ++i) {
    rec->gamma_total[i] = 1000 * (i + 1);
    rec->dose_rate[i] = 500.0f * (float)(i + 1);
    rec->flags[i] = 1;
    // Second 2 gets no GPS sample, so its row leaves the per-second position empty.
    if (i != 2) rec->gps_data_s[i] = fix(49.5f, 16.25f, 200.0f, i);
  }
  auto e = std::make_unique<R52_alarm_entry>();
  db_wire_alarm_entry(rec.get(), e.get());
  const std::string csv = exp_alarm_csv({*e});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = csv.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(csv.substr(at, nl - at));
  // One header line and one row for each of the four history seconds.
  ASSERT_EQ(lines.size(), 5u);
  // The prefix every row repeats: record id, time, mask, labels and the record's own position.
  const std::string head = "3,2026-11-30T00:53:20Z,0x40000102,\"gamma L2, dose rate L1, horn\",49.5000000,16.2500000,0,";
  EXPECT_EQ(lines[1], head + "0,10:20:00,49.5000000,16.2500000,200.0,500,0,1000,0,0,1");
  // Second 2 has dose rate 1500 and gamma 3000 but empty position fields.
  EXPECT_EQ(lines[3], head + "2,,,,,1500,0,3000,0,0,1");
}

TEST(ExpRecords, AssayBecomesAValidN42Measurement) {
  auto e = assay_entry(300);
  exp_measurement_t m;
  std::string why;
  // ASSERT stops the test here, so the index checks below never run on an empty measurement.
  ASSERT_EQ(exp_assay_measurement(*e, &m, &why), 0) << why;
  ASSERT_EQ(m.spectra.size(), 2u);
  EXPECT_EQ(m.spectra[0].counts.size(), 1024u);
  EXPECT_EQ(m.spectra[1].counts.size(), 256u);
  EXPECT_EQ(m.spectra[0].real_us, 300000000);
  EXPECT_EQ(m.spectra[0].live_us, 297000000);
  EXPECT_EQ(m.spectra[0].start_s, 1796000000);
  exp_document_t d;
  d.instrument.serial = "BPC00001";
  d.measurements.push_back(m);
  std::string xml;
  ASSERT_EQ(exp_n42_write(d, &xml, &why), 0) << why;
  // Schema validation runs only where the schema is installed; the XPath checks run in every case.
  if (N42Schema::get().present()) {
    EXPECT_EQ(N42Schema::get().validate(xml), "");
  }
  EXPECT_EQ(n42_xpath(xml, "//n42:Nuclide[n42:NuclideName='K']/n42:NuclideActivityUncertaintyValue"),
            std::vector<std::string>{"0.5"});
  EXPECT_EQ(n42_xpath(xml, "//n42:Nuclide[n42:NuclideName='Th']/n42:NuclideIdentifiedIndicator"),
            std::vector<std::string>{"false"});
  EXPECT_EQ(n42_xpath(xml, "//n42:AnalysisAlgorithmSettingValue"), std::vector<std::string>{"Soil"});
  EXPECT_EQ(n42_xpath(xml, "//n42:RadMeasurement/n42:StartDateTime"), std::vector<std::string>{"2026-11-30T00:53:20Z"});
}

TEST(ExpRecords, AnAssayLongerThanTheLinksTimesIsRefused) {
  // 4500 s: the store's 64-bit times reach the link cut to 32 bits.
  auto e = assay_entry(4500);
  // 4500 s is 4.5e9 µs, which is more than 2^32 (4294967296). The stored value wraps to 205032704,
  // and this assertion shows that it did.
  ASSERT_LT(e->spect.clock_time, 4500000000u);
  exp_measurement_t m;
  std::string why;
  EXPECT_EQ(exp_assay_measurement(*e, &m, &why), -1);
  EXPECT_NE(why.find("wrapped"), std::string::npos) << why;
  // The refusal leaves the measurement without spectra rather than partly filled.
  EXPECT_TRUE(m.spectra.empty());
}

TEST(ExpRecords, ASpectrumWithAnImpossibleChannelCountIsRefused) {
  auto e = assay_entry(10);
  // A count of 0, one past the 1024-channel maximum, and the largest uint32 are each refused with
  // a message that names channels.
  for (uint32_t nch : {0u, 1025u, 0xFFFFFFFFu}) {
    e->spect.nch = nch;
    exp_measurement_t m;
    std::string why;
    EXPECT_EQ(exp_assay_measurement(*e, &m, &why), -1) << nch;
    EXPECT_NE(why.find("channels"), std::string::npos) << why;
  }
}

TEST(ExpRecords, PositionsOutsideTheEarthAreNoFix) {
  R52_gps_data g{};
  // A zeroed sample, 0, 0, is not a fix; neither is a latitude past 90 or a NaN.
  EXPECT_FALSE(exp_gps_has_fix(g));
  g.latitude = 91.0f;
  g.longitude = 10.0f;
  EXPECT_FALSE(exp_gps_has_fix(g));
  g.latitude = NAN;
  EXPECT_FALSE(exp_gps_has_fix(g));
  g.latitude = 0.0f;
  // Latitude 0 with longitude 10 passes, so only the pair 0, 0 is read as missing.
  EXPECT_TRUE(exp_gps_has_fix(g)); // on the equator, not at 0, 0
}

} // namespace
