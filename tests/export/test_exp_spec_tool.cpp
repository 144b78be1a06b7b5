// tq70_spec with the standard formats: a spectrum converted through N42 and
// CSV comes back byte for byte, the analysis reads N42 as it reads the
// simulator's text, and the dose command gives the instrument's dose rate
// for every spectrum of a file.
#include "exp_n42.h"
#include "math/dose.h"
#include "n42_schema.h"
#include "temp_dir.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// A shell command line; its output, errors and "rc=" with its exit code.
std::string run(const std::string& args) {
  std::string out;
  // Stderr is merged into the output and the exit code is appended as the last line. A result of
  // exactly "rc=0\n" therefore means the command printed nothing and succeeded.
  FILE* p = popen((std::string(TQ70_SPEC_BIN) + " " + args + " 2>&1; echo rc=$?").c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// A Cs-137 line at channel 220.55 on a falling continuum.
std::vector<int> cs_counts(double scale) {
  std::vector<int> c;
  for (int i = 0; i < 1024; ++i) {
    // sigma comes from the FWHM of 18.6 channels divided by 2.3548. At channel 220 the count is
    // about 20 + 69 + 2993, truncated to 3081 at scale 1.
    double t = (i - 220.55) / (18.6 / 2.3548);
    c.push_back((int)(scale * (20 + 300 * exp(-i / 150.0) + 3000 * exp(-0.5 * t * t))));
  }
  return c;
}

std::string sim_text(long long live, long long real, const std::vector<int>& counts) {
  // The simulator's text: live time, then real time, both in microseconds, then one count per
  // line.
  std::string t = std::to_string(live) + "\n" + std::to_string(real) + "\n";
  for (int c : counts) t += std::to_string(c) + "\n";
  return t;
}

double dose_rate(double calib, std::vector<int> counts, double live_s) {
  // Calibration times the weighted channel sum, divided by live seconds. The dose command's output
  // is compared against this.
  return calib * dose_summ_spect(counts.data()) / live_s;
}

TEST(SpecTool, ASpectrumRoundTripsThroughN42AndCsvByteForByte) {
  TempDir dir;
  // A live time of 987654 µs becomes PT0.987654S in N42. The odd value makes any rounding visible
  // after four conversions.
  const std::string original = sim_text(987654, 1000001, cs_counts(1.0));
  write_file(dir.file("a.txt"), original);
  EXPECT_EQ(run("convert " + dir.file("a.txt") + " --to n42 --start 2026-12-12T10:00:00Z -o " + dir.file("b.n42")),
            "rc=0\n");
  EXPECT_EQ(run("convert " + dir.file("b.n42") + " --to csv -o " + dir.file("c.csv")), "rc=0\n");
  EXPECT_EQ(run("convert " + dir.file("c.csv") + " --to n42 -o " + dir.file("d.n42")), "rc=0\n");
  EXPECT_EQ(run("convert " + dir.file("d.n42") + " --to txt -o " + dir.file("e.txt")), "rc=0\n");
  // After txt, N42, CSV, N42 and back to txt, the file is byte-identical, so neither the times nor
  // any count were lost.
  EXPECT_EQ(read_file(dir.file("e.txt")), original);
  const std::string xml = read_file(dir.file("d.n42"));
  if (N42Schema::get().present()) {
    EXPECT_EQ(N42Schema::get().validate(xml), "");
  }
  EXPECT_EQ(n42_xpath(xml, "//n42:LiveTimeDuration"), std::vector<std::string>{"PT0.987654S"});
  EXPECT_EQ(n42_xpath(xml, "//n42:StartDateTime"), std::vector<std::string>{"2026-12-12T10:00:00Z"});
  // The analysis reads every format alike.
  const std::string peaks = run("peaks " + dir.file("a.txt"));
  // The peak is found near the 220.55 line, and every other format must give exactly the same
  // report.
  EXPECT_NE(peaks.find("220.5"), std::string::npos) << peaks;
  EXPECT_EQ(run("peaks " + dir.file("d.n42")), peaks);
  EXPECT_EQ(run("peaks " + dir.file("c.csv")), peaks);
}

TEST(SpecTool, ConvertRefusesWhatTheFormatCannotHold) {
  TempDir dir;
  std::string counts;
  // Bare counts with no times, which most of the cases below refuse.
  for (int c : cs_counts(1.0)) counts += std::to_string(c) + "\n";
  write_file(dir.file("counts.txt"), counts);
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"convert " + dir.file("counts.txt") + " --to n42 -o " + dir.file("x"), "live time, real time or start is unknown"},
      {"convert " + dir.file("counts.txt") + " --to txt -o " + dir.file("x"), "needs the live and real time"},
      {"convert " + dir.file("counts.txt") + " --to xml -o " + dir.file("x"), "--to n42, csv or txt"},
      {"convert " + dir.file("counts.txt") + " --to csv", "needs -o OUT"},
      {"convert " + dir.file("nothing") + " --to csv -o " + dir.file("x"), "cannot open"},
  };
  for (const auto& c : cases) {
    const std::string out = run(c.args);
    // Every refusal must name its reason and exit with code 2.
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("rc=2"), std::string::npos) << out;
  }
  // No refused case may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
  // With the times given it goes through, on the nominal calibration, said.
  const std::string out = run("convert " + dir.file("counts.txt") + " --to n42 --live 10 --real 10.5 --start "
                              "2026-01-01T00:00:00Z -o " + dir.file("x"));
  EXPECT_NE(out.find("nominal"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(SpecTool, DoseOfEverySpectrumOfAFile) {
  TempDir dir;
  // One spectrum a line, two leading columns, mixed separators.
  std::string lines = "# rec;alt;c0..c1023\n";
  std::vector<std::vector<int>> spectra = {cs_counts(0.5), cs_counts(1.0), cs_counts(2.0)};
  for (size_t k = 0; k < spectra.size(); ++k) {
    lines += std::to_string(k) + ";2.5";
    for (int c : spectra[k]) {
      lines += k == 1 ? '\t' : ',';
      lines += std::to_string(c);
    }
    lines += "\n";
  }
  write_file(dir.file("series.txt"), lines);
  write_file(dir.file("one.txt"), sim_text(2000000, 2100000, spectra[2]));
  const std::string out =
      run("dose --calib 0.0125 --skip 2 --live 1 " + dir.file("series.txt") + " " + dir.file("one.txt"));
  std::istringstream in(out);
  std::string file, last;
  int index;
  double live, rate;
  std::vector<double> rates;
  // Each output line has file, index, live time and rate. Reading stops at the rc= token.
  while (in >> file) {
    if (file.rfind("rc=", 0) == 0) {
      last = file;
      break;
    }
    ASSERT_TRUE(in >> index >> live >> rate) << out;
    rates.push_back(rate);
  }
  EXPECT_EQ(last, "rc=0") << out;
  // Three spectra from the series and one from one.txt.
  ASSERT_EQ(rates.size(), 4u) << out;
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(rates[k], dose_rate(0.0125, spectra[k], 1.0), 1e-5 * rates[k]);
  // one.txt is weighed with its own 2000000 µs live time, not with --live 1.
  EXPECT_NEAR(rates[3], dose_rate(0.0125, spectra[2], 2.0), 1e-5 * rates[3]);
}

TEST(SpecTool, DoseRefusesWhatItCannotWeigh) {
  TempDir dir;
  exp_document_t d;
  exp_measurement_t m;
  exp_spectrum_t s1024, s256;
  for (int c : cs_counts(1.0)) s1024.counts.push_back((uint64_t)c);
  s256.counts.assign(256, 3);
  for (exp_spectrum_t* s : {&s1024, &s256}) s->live_us = 5000000, s->real_us = 5000000, s->start_s = 0;
  m.spectra = {s1024, s256};
  d.measurements.push_back(m);
  std::string xml, why;
  ASSERT_EQ(exp_n42_write(d, &xml, &why), 0) << why;
  write_file(dir.file("assay.n42"), xml);
  std::string out = run("dose --calib 2 " + dir.file("assay.n42"));
  // The 1024-channel spectrum is weighed with its 5 s live time. The 256-channel one is refused,
  // and the run exits 1.
  EXPECT_NE(out.find("assay.n42 1 5.000000 "), std::string::npos) << out;
  EXPECT_NE(out.find("spectrum 2: 256 channels; the dose weights are for 1024"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;

  std::string counts;
  for (int c : cs_counts(1.0)) counts += std::to_string(c) + "\n";
  write_file(dir.file("counts.txt"), counts);
  out = run("dose --calib 2 " + dir.file("counts.txt"));
  EXPECT_NE(out.find("no live time (give --live)"), std::string::npos) << out;
  out = run("dose " + dir.file("counts.txt"));
  // A missing calibration constant is a usage error: exit code 2, not the 1 of a partly weighed
  // file.
  EXPECT_NE(out.find("dose needs the calibration constant"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=2"), std::string::npos) << out;
}

// The per-second spectra of a flight, one a line after four columns.
TEST(SpecTool, DoseOfAMeasuredSeries) {
  const std::string path = std::string(TQ70_SPECTRA_DIR) + "/nai_uav_dronesg_per_second_1024ch.tsv";
  // The measured series is optional, so the test is skipped rather than failed when the file is
  // absent.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "measured series absent: " << path;
  const std::string out = run("dose --calib 0.01 --skip 4 --live 1 " + path);
  std::istringstream in(out);
  std::string line;
  size_t n = 0;
  std::string first;
  while (std::getline(in, line))
    if (line.rfind(path, 0) == 0 && ++n == 1) first = line;
  EXPECT_EQ(n, 1558u);
  EXPECT_NE(out.find("rc=0"), std::string::npos);
  // The first row, weighed here.
  std::istringstream rows(read_file(path));
  std::string row;
  // Skips '#' lines; the loop leaves the first data row in row.
  while (std::getline(rows, row) && row[0] == '#') {
  }
  std::istringstream values(row);
  std::vector<int> counts;
  double skip;
  // The four leading columns are read and discarded, like --skip 4.
  for (int k = 0; k < 4; ++k) values >> skip;
  int c;
  while (values >> c) counts.push_back(c);
  ASSERT_EQ(counts.size(), 1024u);
  // The rate is the last space-separated field of the line.
  double rate = std::stod(first.substr(first.rfind(' ') + 1));
  EXPECT_NEAR(rate, dose_rate(0.01, counts, 1.0), 1e-5 * rate);
}

} // namespace
