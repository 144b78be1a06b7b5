// tq70ctl's exports and JSON against a real corvid on the simulator: live
// spectra in N42 and CSV, surveys and alarms the daemon stored, and the
// JSON scripts read.
#include "exp_csv.h"
#include "exp_n42.h"
#include "export/json_check.h"
#include "export/n42_schema.h"

#include "ctl_run.h"
#include "store/store_seeder.h"

#include <gtest/gtest.h>

namespace {

// Splits s at each '\n' and drops the newline. Text after the last newline is not returned, so
// "a\nb" gives {"a"} and "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  return out;
}

class CtlExport : public Ctl {
protected:
  // The simulator with a gamma alarm to replay on request.
  void SetUp() override {
    // Starts from the simulator's stored files and replaces only the gamma alarm replay with eight
    // count values, then lays the whole set out under the daemon's root.
    sim_test::SimFiles files = sim_test::stored_files();
    files.gamma_alarm = "9001 9002 9003 9004 9005 9006 9007 9008";
    sim_test::lay_out_simulator(d.root, files);
    // opt/data is created before start so the daemon finds a data partition and opens its record
    // store, which the records and export tests depend on.
    std::filesystem::create_directories(d.root.file("opt/data"));
    ASSERT_TRUE(d.start()) << d.output();
    // The port the daemon took is kept as text, the form the --port argument of a tq70ctl command
    // line needs.
    port = std::to_string(d.port);
  }
  // The ids of kind, waiting until at least one is stored.
  std::vector<std::string> ids(const char* kind) {
    // Polls for up to 8 s at 100 ms intervals. An empty result exits 3 with "ids":[] (as
    // JsonForScripts checks), so the code test keeps the loop waiting until a record of the kind
    // exists; on time-out the result is empty.
    auto end = steady_clock::now() + seconds(8);
    while (steady_clock::now() < end) {
      Outcome r = run({"records", kind, "--json"});
      size_t open = r.out.find("\"ids\":[");
      if (r.code == 0 && open != std::string::npos) {
        std::vector<std::string> out;
        // The offset 7 is the length of "ids":[ and the list runs to the first ']' after it, so
        // "ids":[3,17] gives the text 3,17.
        std::string list = r.out.substr(open + 7, r.out.find(']', open) - open - 7);
        // Splits on commas, and the last piece takes the rest of the list, so 3,17 yields {"3",
        // "17"}; each id stays text for use on a command line.
        for (size_t at = 0; at < list.size();) {
          size_t comma = list.find(',', at);
          out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
          at = comma == std::string::npos ? list.size() : comma + 1;
        }
        return out;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return {};
  }
};

TEST_F(CtlExport, LiveSpectrumAsN42AndCsv) {
  TempDir tmp;
  Outcome r = run({"spectrum", "--seconds", "2", "--format", "n42", "-o", tmp.file("live.n42")});
  ASSERT_EQ(0, r.code) << r.err;
  const std::string xml = read_file(tmp.file("live.n42"));
  // Validation runs only where the schema is available; validate returns an empty string when the
  // document passes.
  if (N42Schema::get().present()) {
    EXPECT_EQ("", N42Schema::get().validate(xml));
  }
  exp_document_t d;
  std::string why;
  ASSERT_EQ(0, exp_n42_read(xml, &d, &why)) << why;
  EXPECT_EQ("CXXXXXXX", d.instrument.serial);
  ASSERT_EQ(1u, d.measurements.size());
  const exp_spectrum_t& s = d.measurements[0].spectra[0];
  ASSERT_EQ(1024u, s.counts.size());
  // Two seconds were asked for: the real time must exceed 1.9 s, leaving slack for timing, and the
  // live time must not exceed the real time.
  EXPECT_GT(s.real_us, 1900000);
  EXPECT_LE(s.live_us, s.real_us);
  EXPECT_GT(s.counts[220], s.counts[300]); // the simulator's peak
  // The document must name corvid among the instrument's version components.
  EXPECT_FALSE(n42_xpath(xml, "//n42:RadInstrumentVersion[n42:RadInstrumentComponentName='corvid']").empty());

  r = run({"spectrum", "--seconds", "1", "--format", "csv", "-o", tmp.file("live.csv")});
  ASSERT_EQ(0, r.code) << r.err;
  // The same d is reused for the CSV read, which must give the 1024 channels and a positive live
  // time.
  ASSERT_EQ(0, exp_csv_read(read_file(tmp.file("live.csv")), &d, &why)) << why;
  EXPECT_EQ(1024u, d.measurements[0].spectra[0].counts.size());
  EXPECT_GT(d.measurements[0].spectra[0].live_us, 0);

  // A format the command does not write is refused before measuring.
  auto t0 = steady_clock::now();
  // --seconds 5 against the 2.5 s bound below shows that the format was refused before any
  // measuring started.
  r = run({"spectrum", "--seconds", "5", "--format", "geojson", "-o", tmp.file("x")});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("spectrum writes --format txt|n42|csv, not 'geojson'")) << r.err;
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));
  // Only the two good outputs exist; the refused call created no file named x.
  EXPECT_EQ(std::vector<std::string>({"live.csv", "live.n42"}), files_in(tmp.path()));
}

// The accumulation goes through the same writers as the live sum: N42
// with the accumulated times, and the same refusal of other formats.
TEST_F(CtlExport, AccumulatedSpectrumAsN42) {
  TempDir tmp;
  // accumulate 2 asks the instrument for a two-second accumulation, written through the N42
  // writer.
  Outcome r = run({"accumulate", "2", "--format", "n42", "-o", tmp.file("acc.n42")});
  ASSERT_EQ(0, r.code) << r.err;
  const std::string xml = read_file(tmp.file("acc.n42"));
  if (N42Schema::get().present()) {
    EXPECT_EQ("", N42Schema::get().validate(xml));
  }
  exp_document_t d;
  std::string why;
  ASSERT_EQ(0, exp_n42_read(xml, &d, &why)) << why;
  ASSERT_EQ(1u, d.measurements.size());
  const exp_spectrum_t& s = d.measurements[0].spectra[0];
  ASSERT_EQ(1024u, s.counts.size());
  // Unlike the live sum, the accumulated real time is exactly the 2 s requested, 2000000 µs.
  EXPECT_EQ(2000000, s.real_us);
  EXPECT_GT(s.live_us, 0);
  EXPECT_LE(s.live_us, s.real_us);
  EXPECT_GT(s.counts[220], s.counts[300]); // the simulator's peak

  r = run({"accumulate", "2", "--format", "geojson", "-o", tmp.file("x")});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("accumulate writes --format txt|n42|csv, not 'geojson'")) << r.err;
  // The refused geojson call leaves only acc.n42 behind.
  EXPECT_EQ(std::vector<std::string>({"acc.n42"}), files_in(tmp.path()));
}

TEST_F(CtlExport, JsonForScripts) {
  Outcome s = run({"status", "--json"});
  ASSERT_EQ(0, s.code) << s.err;
  EXPECT_EQ("", JsonCheck::check(s.out)) << s.out;
  // Status JSON is a single line, so a script can take it with one line read.
  EXPECT_EQ(1u, lines_of(s.out).size());
  EXPECT_NE(std::string::npos, s.out.find("\"instrument\":\"CXXXXXXX\""));
  EXPECT_NE(std::string::npos, s.out.find("\"alarm\":\"none\""));
  // The emulated fuel gauge's cell, about 3.9 V (the record carries mV),
  // once the supervisor has read it.
  double volts = 0;
  // The voltage reads 0 until the supervisor has read the gauge, so status is queried again every
  // 200 ms for up to 5 s.
  for (auto end = steady_clock::now() + seconds(5); volts == 0 && steady_clock::now() < end;) {
    Outcome b = run({"status", "--json"});
    size_t v = b.out.find("\"voltage_V\":");
    ASSERT_NE(std::string::npos, v) << b.out;
    // 12 is the length of "voltage_V": and stod parses the number that follows, stopping at the
    // next comma or brace.
    volts = std::stod(b.out.substr(v + 12));
    if (volts == 0) std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_GT(volts, 3.0);
  EXPECT_LT(volts, 5.0);

  // Each watch update is one JSON object on its own line, so --count 2 must give exactly two
  // lines.
  Outcome w = run({"watch", "--json", "--count", "2"});
  ASSERT_EQ(0, w.code) << w.err;
  auto lines = lines_of(w.out);
  ASSERT_EQ(2u, lines.size()) << w.out;
  for (const std::string& l : lines) {
    EXPECT_EQ("", JsonCheck::check(l)) << l;
    EXPECT_NE(std::string::npos, l.find("\"dose_rate_unit\":\"nGy/h\"")) << l;
    EXPECT_NE(std::string::npos, l.find("\"gamma_cps\":100")) << l; // 1001..1007 a second
  }

  Outcome p = run({"params", "--json"});
  ASSERT_EQ(0, p.code) << p.err;
  EXPECT_EQ("", JsonCheck::check(p.out)) << p.out;
  EXPECT_NE(std::string::npos, p.out.find("\"assay_time\":300"));
  EXPECT_NE(std::string::npos, p.out.find("\"manual_mode_passphrase\":\"wq58\""));
  // A float keeps its digits: set one that %g would round.
  ASSERT_EQ(0, run({"set", "dose_rate_alarm_threshold_l2", "12.3456789"}).code);
  EXPECT_NE(std::string::npos, run({"params", "--json"}).out.find("\"dose_rate_alarm_threshold_l2\":12.345679"));

  // The daemon has logged since it started, so at least one log record id must come back.
  EXPECT_FALSE(ids("log").empty());
  // A range ending before any record exits 3, yet still prints valid JSON with an empty id list
  // for scripts.
  Outcome none = run({"records", "log", "--json", "--to", "2001-01-01"});
  EXPECT_EQ(3, none.code);
  EXPECT_EQ("{\"kind\":\"log\",\"ids\":[]}\n", none.out);
}

TEST_F(CtlExport, SurveyTheDaemonRecordedAsGeoJsonAndCsv) {
  Link link;
  ASSERT_TRUE(link.connect_tcp(d.port));
  // Survey recording is switched on over the binary link rather than through tq70ctl. It is left
  // on for 3.5 s, then switched off.
  ASSERT_TRUE(link.call(R52_CMD_RECORD_SURVEY, uint32_t(1)));
  std::this_thread::sleep_for(milliseconds(3500));
  ASSERT_TRUE(link.call(R52_CMD_RECORD_SURVEY, uint32_t(0)));
  auto surveys = ids("survey");
  // Exactly one survey was recorded in this fixture's fresh store.
  ASSERT_EQ(1u, surveys.size());
  TempDir tmp;
  Outcome g = run({"export", "survey", surveys[0], "-o", tmp.file("s.geojson")});
  ASSERT_EQ(0, g.code) << g.err;
  const std::string json = read_file(tmp.file("s.geojson"));
  EXPECT_EQ("", JsonCheck::check(json)) << json;
  const int features = count_lines(json, "{\"type\":\"Feature\"");
  // The bounds of 2 to 5 features leave room for timing around the 3.5 s of recording.
  EXPECT_GE(features, 2);
  EXPECT_LE(features, 5);
  // Without a GPS fix every point is null, never [0, 0].
  EXPECT_EQ(features, count_lines(json, "\"geometry\":null") + count_lines(json, "\"type\":\"Point\""));
  EXPECT_EQ(0, count_lines(json, "[0.0000000,0.0000000"));

  Outcome c = run({"export", "survey", surveys[0], "--format", "csv", "-o", tmp.file("s.csv")});
  ASSERT_EQ(0, c.code) << c.err;
  auto rows = lines_of(read_file(tmp.file("s.csv")));
  // The CSV has one header row plus one row per GeoJSON feature.
  ASSERT_EQ((size_t)features + 1, rows.size());
  // rfind(prefix, 0) == 0 tests for a prefix: the first data row starts with the survey id
  // followed by 0.
  EXPECT_EQ(0u, rows[1].rfind(surveys[0] + ",0,", 0)) << rows[1];

  // With a single survey stored, the range export from the given start must produce the single
  // export byte for byte.
  Outcome all = run({"export-range", "survey", "--from", "2020-01-01", "-o", tmp.file("all.geojson")});
  ASSERT_EQ(0, all.code) << all.err;
  EXPECT_EQ(json, read_file(tmp.file("all.geojson")));
}

// Records the store wrote before the daemon started: an alarm with its
// history, an assay, and an assay longer than the link's times can carry.
class CtlStored : public Ctl {
protected:
  // Ids the seeder returns for the four records. The fixture asserts that alarm_id and
  // long_assay_id are positive; stab_id is checked only in its own test.
  int alarm_id = 0, assay_id = 0, long_assay_id = 0, stab_id = 0;
  void SetUp() override {
    client_test::lay_out_simulator(d.root);
    {
      // The records are written into the store before the daemon runs. The block ends the Seeder's
      // lifetime before d.start().
      Seeder seed(d.root);
      ASSERT_TRUE(seed.ok());
      auto alarm = std::make_unique<db_alarm_record_t>();
      // Zeroing first leaves every field not set below at 0.
      memset((void*)alarm.get(), 0, sizeof *alarm);
      alarm->timestamp = 1796000000;
      alarm->alarm_mask = 0x40000002;
      alarm->num_survey_seconds = 5;
      // Five seconds of history: second i has gamma_total 1000+2000i and dose_rate 80+100i, so the
      // last one (i=4) holds 9000 and 480.
      for (int i = 0; i < 5; ++i) {
        alarm->flags[i] = 1;
        alarm->gamma_total[i] = 1000 + 2000 * i;
        alarm->dose_rate[i] = 80.0f + 100.0f * (float)i;
      }
      alarm_id = seed.store(alarm.get(), DB_ALARMS);
      auto assay = std::make_unique<db_assay_record_t>();
      // One buffer serves the 300 s and the 4500 s assay, so it is zeroed at the start of each
      // pass. The conditional after the loop body stores the returned id in assay_id or
      // long_assay_id.
      for (int seconds : {300, 4500}) {
        memset((void*)assay.get(), 0, sizeof *assay);
        assay->timestamp = 1796000000;
        assay->assay_time = seconds;
        assay->spect.nch = 1024;
        assay->spect256.nch = 256;
        for (db_spectrum_t* sp : {&assay->spect, &assay->spect256}) {
          // Times are in µs. 300 s gives a clock time of 300000000 and a live time of 294000000
          // (98 %). 4500 s gives a clock time of 4500000000, beyond a 32-bit count's 4294967295.
          sp->clock_time = seconds * 1000000LL;
          sp->live_time = seconds * 980000LL;
          // Counts cycle from 5 to 17 over the channels, in both the 1024-channel and the
          // 256-channel spectrum.
          for (int i = 0; i < sp->nch; ++i) sp->spectrum[i] = 5 + i % 13;
        }
        assay->result.count = 1;
        snprintf(assay->result.method, sizeof assay->result.method, "Soil");
        snprintf(assay->result.results[0].name, 8, "K");
        snprintf(assay->result.results[0].unit, 8, "%%");
        assay->result.results[0].value = 1.5f;
        (seconds == 300 ? assay_id : long_assay_id) = seed.store(assay.get(), DB_ASSAY);
      }
      auto stab = std::make_unique<db_stab_record_t>();
      memset((void*)stab.get(), 0, sizeof *stab);
      stab->hv_old = 700;
      stab->hv_new = 712;
      stab->gain_old = 1.0f;
      stab->gain_new = 1.02f;
      stab->spect.nch = 1024;
      // Real time is 600 s and live time 590.5 s. Counts are 100 + i % 7, so channel 6 holds 106.
      stab->spect.clock_time = 600000000;
      stab->spect.live_time = 590500000;
      for (int i = 0; i < 1024; ++i) stab->spect.spectrum[i] = 100 + i % 7;
      stab_id = seed.store(stab.get(), DB_STAB);
    }
    // A record the seeder failed to store stops the fixture before the daemon starts.
    ASSERT_GT(alarm_id, 0);
    ASSERT_GT(long_assay_id, 0);
    ASSERT_TRUE(d.start()) << d.output();
    port = std::to_string(d.port);
    // The store opens once the daemon has found the data partition.
    auto end = steady_clock::now() + seconds(8);
    while (steady_clock::now() < end && run({"records", "assay"}).code != 0) std::this_thread::sleep_for(milliseconds(100));
  }
};

TEST_F(CtlStored, AlarmWithItsHistoryAsCsv) {
  TempDir tmp;
  Outcome r = run({"export", "alarm", std::to_string(alarm_id), "-o", tmp.file("a.csv")});
  ASSERT_EQ(0, r.code) << r.err;
  auto rows = lines_of(read_file(tmp.file("a.csv")));
  // One header row, then one row per seeded history second.
  ASSERT_EQ(1u + 5, rows.size());
  EXPECT_EQ(0u, rows[0].rfind("record_id,alarm_time,alarm_mask,alarm,", 0));
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_EQ(0u, rows[i].rfind(std::to_string(alarm_id) + ",2026-11-30T00:53:20Z,0x40000002,\"gamma L2, horn\",", 0))
        << rows[i];
  // rows[5] is history second 4, with dose rate 480 and gamma total 9000 from the seeded formulas.
  EXPECT_NE(std::string::npos, rows[5].find(",480,0,9000,0,0,1")) << rows[5];
}

TEST_F(CtlStored, AssayAsN42AndTheWrappedOneRefused) {
  TempDir tmp;
  Outcome r = run({"export", "assay", std::to_string(assay_id), "-o", tmp.file("a.n42")});
  ASSERT_EQ(0, r.code) << r.err;
  const std::string xml = read_file(tmp.file("a.n42"));
  if (N42Schema::get().present()) {
    EXPECT_EQ("", N42Schema::get().validate(xml));
  }
  // The 300 s real time appears as an ISO 8601 duration. Both the 1024-channel and 256-channel
  // spectra carry the 294 s live time.
  EXPECT_EQ(std::vector<std::string>{"PT300S"}, n42_xpath(xml, "//n42:RadMeasurement/n42:RealTimeDuration"));
  EXPECT_EQ((std::vector<std::string>{"PT294S", "PT294S"}), n42_xpath(xml, "//n42:Spectrum/n42:LiveTimeDuration"));
  EXPECT_EQ(std::vector<std::string>{"K"}, n42_xpath(xml, "//n42:Nuclide/n42:NuclideName"));
  EXPECT_EQ(std::vector<std::string>{"CXXXXXXX"}, n42_xpath(xml, "//n42:RadInstrumentIdentifier"));

  // 4500 s do not fit the link's 32-bit microseconds: refused whole, alone
  // or within a range, and no file is left.
  r = run({"export", "assay", std::to_string(long_assay_id), "-o", tmp.file("long.n42")});
  // Exit code 4 marks a record whose times may have wrapped.
  EXPECT_EQ(4, r.code);
  EXPECT_NE(std::string::npos, r.err.find("4500 s: its live and real times may have wrapped")) << r.err;
  // The range includes the long assay, so the whole range export is refused with exit 4.
  r = run({"export-range", "assay", "--format", "csv", "-o", tmp.file("all.csv")});
  EXPECT_EQ(4, r.code);
  // Neither refusal left a file; only a.n42 remains.
  EXPECT_EQ(std::vector<std::string>{"a.n42"}, files_in(tmp.path()));
}

TEST_F(CtlStored, StabilisationSpectrumAsN42AndCsv) {
  ASSERT_GT(stab_id, 0);
  TempDir tmp;
  Outcome r = run({"export", "stab", std::to_string(stab_id), "-o", tmp.file("s.n42")});
  ASSERT_EQ(0, r.code) << r.err;
  const std::string xml = read_file(tmp.file("s.n42"));
  if (N42Schema::get().present()) {
    EXPECT_EQ("", N42Schema::get().validate(xml));
  }
  // The stabilisation spectrum is classed as background, with the seeded 590.5 s live time.
  EXPECT_EQ(std::vector<std::string>{"Background"}, n42_xpath(xml, "//n42:MeasurementClassCode"));
  EXPECT_EQ(std::vector<std::string>{"PT590.5S"}, n42_xpath(xml, "//n42:LiveTimeDuration"));
  r = run({"export", "stab", std::to_string(stab_id), "--format", "csv", "-o", tmp.file("s.csv")});
  ASSERT_EQ(0, r.code) << r.err;
  exp_document_t d;
  std::string why;
  ASSERT_EQ(0, exp_csv_read(read_file(tmp.file("s.csv")), &d, &why)) << why;
  ASSERT_EQ(1024u, d.measurements[0].spectra[0].counts.size());
  // Channel 6 holds 100 + 6 % 7 = 106, and the real time reads back as the seeded 600000000 µs.
  EXPECT_EQ(106u, d.measurements[0].spectra[0].counts[6]);
  EXPECT_EQ(600000000, d.measurements[0].spectra[0].real_us);
}

TEST_F(CtlExport, RefusalsSayWhyAndLeaveNoFile) {
  TempDir tmp;
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"export", "log", "1", "-o", tmp.file("x")}, 1, "records of kind 'log' are not exported"},
      {{"export", "survey", "1", "--format", "n42", "-o", tmp.file("x")}, 1,
       "export survey writes --format geojson|csv, not 'n42'"},
      {{"export", "alarm", "1", "--format", "geojson", "-o", tmp.file("x")}, 1, "writes --format csv"},
      {{"export", "assay", "x1", "-o", tmp.file("x")}, 1, "record id must be a number"},
      {{"export", "assay", "1"}, 1, "export needs -o FILE"},
      {{"export", "assay", "99999", "-o", tmp.file("x")}, 3, "no such assay record: 99999"},
      {{"export-range", "assay", "-o", tmp.file("x")}, 3, "no assay records in that range; nothing written"},
  };
  // Usage errors exit 1, while a missing record or an empty range exits 3. Each case must give its
  // reason on stderr.
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(c.code, r.code) << c.args[0] << " " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  // Every case that had -o named the same file x, and none created it.
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

} // namespace
