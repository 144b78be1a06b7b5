// Spectrum text files of the tq70_spec tool: the three formats, and a clear
// message naming the line for every malformed input.
#include "spec_file.h"
#include "temp_dir.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// Live time, clock time, then 1024 counts cycling fill, fill + 1, fill + 2, all joined by sep:
// 1026 values, so with fill 5, channel 1 holds 6.
std::string sim_text(int live, int clock, int fill, const std::string& sep) {
  std::string t = std::to_string(live) + sep + std::to_string(clock);
  for (int i = 0; i < 1024; ++i) t += sep + std::to_string(fill + i % 3);
  return t + "\n";
}

TEST(SpecFile, ReadsTheThreeFormats) {
  spec_file_t f;
  std::string err;
  ASSERT_EQ(spec_file_parse(sim_text(900000, 1000000, 5, " "), SPEC_FORMAT_AUTO, &f, &err), 0) << err;
  EXPECT_EQ(f.format, SPEC_FORMAT_SIM);
  EXPECT_EQ(f.live_time_us, 900000);
  EXPECT_EQ(f.clock_time_us, 1000000);
  ASSERT_EQ(f.counts.size(), 1024u);
  EXPECT_EQ(f.counts[1], 6);
  // With newlines as separators the file is still recognised as simulator format.
  ASSERT_EQ(spec_file_parse(sim_text(1, 2, 0, "\n"), SPEC_FORMAT_AUTO, &f, &err), 0) << err;
  EXPECT_EQ(f.format, SPEC_FORMAT_SIM);

  // Comment lines, leading spaces, blank lines and CRLF endings are all accepted in the plain
  // counts format.
  ASSERT_EQ(spec_file_parse("# counts\n3\n 4\n\n5\r\n", SPEC_FORMAT_AUTO, &f, &err), 0) << err;
  EXPECT_EQ(f.format, SPEC_FORMAT_COUNTS);
  EXPECT_EQ(f.counts, (std::vector<int>{3, 4, 5}));

  // Pairs give channel and count; channel 1 is left out and reads as 0, so the list runs to the
  // highest channel given.
  ASSERT_EQ(spec_file_parse("# pairs\n0 7\n2 9\n", SPEC_FORMAT_AUTO, &f, &err), 0) << err;
  EXPECT_EQ(f.format, SPEC_FORMAT_PAIRS);
  EXPECT_EQ(f.counts, (std::vector<int>{7, 0, 9}));
}

TEST(SpecFile, MalformedInputNamesTheLine) {
  const struct {
    std::string text;
    spec_format_t format;
    std::string message;
  } cases[] = {
      {"1\n2\nx\n", SPEC_FORMAT_AUTO, "line 3: count 'x'"},
      {"1\n-2\n", SPEC_FORMAT_AUTO, "line 2: count '-2'"},
      {"1\n99999999999\n", SPEC_FORMAT_AUTO, "line 2: count '99999999999'"},
      {"0 1\n1 2 3\n", SPEC_FORMAT_AUTO, "line 2: expected 'channel count'"},
      {"0 1\n0 2\n", SPEC_FORMAT_AUTO, "line 2: channel 0 already given on line 1"},
      {"0 1\n16384 2\n", SPEC_FORMAT_AUTO, "line 2: channel '16384'"},
      {"0 1\n1 2.5\n", SPEC_FORMAT_AUTO, "line 2: count '2.5'"},
      {"# only comments\n\n", SPEC_FORMAT_AUTO, "no data lines"},
      {"1 2 3\n", SPEC_FORMAT_SIM, "line 1: simulator spectrum ends after 3 of 1026 values"},
      {"1 2\n3 4\n", SPEC_FORMAT_SIM, "ends after 4 of 1026"},
      {"1\n2\n", SPEC_FORMAT_PAIRS, "line 1: expected 'channel count'"},
  };
  // Each malformed input must fail with -1, name its problem in the message and leave counts
  // empty, so no partial spectrum comes back.
  for (const auto& c : cases) {
    spec_file_t f;
    std::string err;
    EXPECT_EQ(spec_file_parse(c.text, c.format, &f, &err), -1) << c.text;
    EXPECT_NE(err.find(c.message), std::string::npos) << "got: " << err;
    EXPECT_TRUE(f.counts.empty());
  }
  spec_file_t f;
  std::string err;
  std::string long_sim = sim_text(1, 2, 0, " ") + "7\n";
  EXPECT_EQ(spec_file_parse(long_sim, SPEC_FORMAT_SIM, &f, &err), -1);
  EXPECT_NE(err.find("line 2: more than 1024 counts"), std::string::npos) << err;
}

// A shell command line; its output, errors and "rc=" with its exit code.
std::string run_shell(const std::string& command) {
  std::string out;
  // 2>&1 merges errors into the output, and the appended echo adds the exit code as "rc=N" for the
  // checks.
  FILE* p = popen((command + " 2>&1; echo rc=$?").c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string run(const std::string& args) { return run_shell(std::string(TQ70_SPEC_BIN) + " " + args); }

TEST(SpecTool, PeaksAndStabOnSimulatorFile) {
  TempDir dir;
  // A Cs-137 line at channel 220.55 on a falling continuum, simulator format.
  std::string text = "1000000 1000000";
  for (int i = 0; i < 1024; ++i) {
    // A Gaussian with FWHM 18.6 channels (sigma = FWHM / 2.3548) and height 3000, centred at
    // 220.55, on a continuum of 20 + 300 · exp(-i / 150).
    double t = (i - 220.55) / (18.6 / 2.3548);
    text += ' ';
    text += std::to_string((int)(20 + 300 * exp(-i / 150.0) + 3000 * exp(-0.5 * t * t)));
  }
  write_file(dir.file("cs.txt"), text + "\n");
  std::string peaks = run("peaks " + dir.file("cs.txt"));
  EXPECT_NE(peaks.find("# pos_ch fwhm_ch energy_keV area dublet"), std::string::npos) << peaks;
  EXPECT_NE(peaks.find("220.5"), std::string::npos) << peaks;
  EXPECT_NE(peaks.find("singlet"), std::string::npos) << peaks;
  EXPECT_NE(peaks.find("rc=0"), std::string::npos) << peaks;

  std::string stab = run("stab " + dir.file("cs.txt"));
  EXPECT_NE(stab.find("pattern 0x088 Cs ref:Cs-662"), std::string::npos) << stab;
  EXPECT_NE(stab.find("selected 220.67"), std::string::npos) << stab;
  std::string cs = run("stab --cesium " + dir.file("cs.txt"));
  EXPECT_NE(cs.find("selected 220.66 found 220.5"), std::string::npos) << cs;

  write_file(dir.file("bad.txt"), "# test\n0 5\n1 five\n");
  std::string bad = run("peaks " + dir.file("bad.txt"));
  EXPECT_NE(bad.find("bad.txt: line 3: count 'five'"), std::string::npos) << bad;
  EXPECT_NE(bad.find("rc=2"), std::string::npos) << bad;
  // Bad command lines, an unparsable --cal and --channels 4096, exit with 2.
  EXPECT_NE(run("peaks --cal 0,x " + dir.file("cs.txt")).find("rc=2"), std::string::npos);
  EXPECT_NE(run("peaks --channels 4096 " + dir.file("cs.txt")).find("rc=2"), std::string::npos);
  EXPECT_NE(run("peaks " + dir.file("missing.txt")).find("cannot open"), std::string::npos);

  // The sweep: every stretched copy recognised, its correction the inverse
  // of the stretch, and the steps bring the gain back to the line's channel.
  // A lone line is taken as Cs-137 in the background only within 5 % of
  // its channel; the check source is taken anywhere in its window.
  const struct {
    const char* args;
    std::vector<double> factors;
  } sweeps[] = {{"--sweep 0.97 1.03 0.03 ", {0.97, 1.0, 1.03}},
                {"--cesium --sweep 0.94 1.06 0.03 ", {0.94, 0.97, 1.0, 1.03, 1.06}}};
  for (const auto& sw : sweeps) {
    SCOPED_TRACE(sw.args);
    std::string sweep = run(std::string("stab ") + sw.args + dir.file("cs.txt"));
    EXPECT_NE(sweep.find("# factor result pattern corrected steps last gain residual_%"),
              std::string::npos) << sweep;
    EXPECT_NE(sweep.find("rc=0"), std::string::npos) << sweep;
    std::istringstream lines(sweep);
    std::string line;
    std::vector<double> factors;
    while (std::getline(lines, line)) {
      double factor, corrected, gain, residual;
      int result, steps, last;
      unsigned pattern;
      // Only result rows with all eight fields count; the header and any other lines fail the
      // sscanf and are skipped.
      if (sscanf(line.c_str(), "%lf %d 0x%x %lf %d %d %lf %lf", &factor, &result, &pattern,
                 &corrected, &steps, &last, &gain, &residual) != 8)
        continue;
      factors.push_back(factor);
      EXPECT_TRUE(result == 0 || result == -1) << line; // -1: the voltage moved first
      EXPECT_EQ(pattern, 0x088u) << line;
      // The correction undoes the stretch, so corrected × factor leaves only the ratio of the
      // reference to the found channel, 220.66 / 220.55 ≈ 1.0005.
      EXPECT_NEAR(corrected * factor, 220.66 / 220.55, 0.003) << line;
      EXPECT_GE(steps, 1) << line;
      EXPECT_NEAR(gain, 220.66 / 220.55, 0.003) << line;
      EXPECT_NEAR(residual, (gain - 1.0) * 100.0, 0.006) << line;
    }
    // The factors run from LO to HI inclusive: 0.97 to 1.03 in steps of 0.03 gives three factors,
    // and the --cesium range gives five.
    EXPECT_EQ(factors, sw.factors) << sweep;
  }
  // A flat spectrum holds no line: every factor says so, and the exit code too.
  std::string flat_text;
  for (int i = 0; i < 1024; ++i) flat_text += "50\n";
  write_file(dir.file("flat.txt"), flat_text);
  std::string flat = run("stab --sweep 0.99 1.01 0.01 " + dir.file("flat.txt"));
  // The flat spectrum gives result -4 and an empty pattern for each factor, and the tool exits
  // with 1, not the 2 of a usage error.
  EXPECT_NE(flat.find("0.9900 -4 0x000"), std::string::npos) << flat;
  EXPECT_NE(flat.find("rc=1"), std::string::npos) << flat;
  const struct {
    std::string args;
    const char* says;
  } refused[] = {
      {"stab --sweep 1.01 0.99 0.01 ", "--sweep needs 0 < LO <= HI"},
      {"stab --sweep 0.9 1.1 0 ", "--sweep needs 0 < LO <= HI"},
      {"stab --sweep 0.5 2 0.0001 ", "at most 1000 factors"},
      {"stab --sweep 0.9 1.1 ", "--sweep needs LO HI STEP"},
      {"peaks --sweep 0.9 1.1 0.1 ", "--sweep belongs to the stab command"},
      {"stab --cal 0,2 --sweep 0.9 1.1 0.1 ", "--sweep works on the nominal calibration"},
      {"stab --live-time 0 ", "--live-time needs a positive number of seconds"},
  };
  // Each refused command line must name its problem and exit with 2.
  for (const auto& r : refused) {
    std::string out = run(r.args + dir.file("cs.txt"));
    EXPECT_NE(out.find(r.says), std::string::npos) << r.args << out;
    EXPECT_NE(out.find("rc=2"), std::string::npos) << r.args << out;
  }
}

// What a person meets at the edges: a file too short for the search, a
// directory, raw bytes in a file, help asked of a sub-command.
TEST(SpecTool, RoughEdgesSayWhatIsWrong) {
  TempDir dir;
  // n lines of counts cycling 100 to 104.
  auto counts = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += std::to_string(100 + i % 5) + "\n";
    return t;
  };
  write_file(dir.file("three.txt"), "1\n2\n3\n");
  write_file(dir.file("hundred.txt"), counts(100));
  write_file(dir.file("half.txt"), counts(512));
  write_file(dir.file("raw.txt"), "1\n\x1b[31mred\x07\x9b\n");
  mkdir(dir.file("spectra").c_str(), 0755);
  const struct {
    std::string args;
    const char* says;
    int rc;
  } cases[] = {
      {"peaks " + dir.file("three.txt"), "three.txt: 3 channel(s); the analysis needs at least 16", 2},
      {"peaks " + dir.file("hundred.txt"), "100 channels, fewer than the 1024 searched (use --channels 100 or --rebin)", 2},
      {"peaks --channels 100 " + dir.file("hundred.txt"), "# pos_ch", 0},
      {"peaks --rebin 0,3 " + dir.file("half.txt"),
       "note: channels 512..1023 lie above the file's last energy (1536 keV) and are 0", 0},
      {"peaks " + dir.file("spectra"), "spectra: is a directory, not a spectrum file", 2},
      {"peaks " + dir.file("raw.txt"), "line 2: count '\\x1b[31mred\\x07\\x9b' is not a whole number", 2},
      {"peaks /dev/zero", "/dev/zero: is a device, not a spectrum file", 2},
      {"peaks --channels 100 /dev/stdin < " + dir.file("hundred.txt"), "# pos_ch", 0},
      {"peaks --help", "usage: tq70_spec peaks|stab", 0},
      {"stab -h", "usage: tq70_spec peaks|stab", 0},
      {"peaks --bogus\x1b x", "unknown option '--bogus\\x1b'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = run(c.args);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("rc=" + std::to_string(c.rc)), std::string::npos) << out;
    // Escape and bell bytes from the input must reach the output only in their escaped \x form.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "raw bytes reached the terminal";
    EXPECT_EQ(out.find('\x07'), std::string::npos) << "raw bytes reached the terminal";
  }
  // A pipe is read like a file.
  const std::string piped =
      run_shell("cat " + dir.file("hundred.txt") + " | " + TQ70_SPEC_BIN + " peaks --channels 100 /dev/stdin");
  EXPECT_NE(piped.find("# pos_ch"), std::string::npos) << piped;
  EXPECT_NE(piped.find("rc=0"), std::string::npos) << piped;
}

TEST(SpecFile, PrintableTextForTheTerminal) {
  EXPECT_EQ(spec_file_printable("abc"), "abc");
  // NUL, escape and backslash become \xNN, and the 5-byte length keeps the embedded NUL in the
  // input.
  EXPECT_EQ(spec_file_printable(std::string("a\0b\x1b\\", 5)), "a\\x00b\\x1b\\x5c");
  // Each byte of a non-ASCII sequence is escaped on its own.
  EXPECT_EQ(spec_file_printable("\xc3\xa9"), "\\xc3\\xa9");
  // Past the limit of 40 the text is cut to 40 characters and "..." is appended.
  EXPECT_EQ(spec_file_printable(std::string(50, 'x'), 40), std::string(40, 'x') + "...");
}

} // namespace
