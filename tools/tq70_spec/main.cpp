// tq70_spec: the instrument's peak search and stabilisation line recognition
// on spectrum files, for people who work with spectra on a PC.
#include "spec_export.h"
#include "spec_file.h"

#include "log/log.h"
#include "math/gain.h"
#include "peaks/peak_search.h"
#include "math/spec_rebin.h"
#include "math/stab.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The help text: printed alone on --help and appended to the errors for a missing or unknown
// command, so the error shows every option parse_args accepts.
const char* kUsage =
    "usage: tq70_spec peaks|stab [options] FILE\n"
    "       tq70_spec dose|convert ... (see tq70_spec dose --help)\n"
    "       tq70_spec stab --sweep LO HI STEP [options] FILE\n"
    "       tq70_spec [peaks|stab] --help\n"
    "\n"
    "  peaks   one line per peak found: position, FWHM, energy, area, dublet class\n"
    "  stab    the stabilisation lines recognised and the selected and found channels\n"
    "\n"
    "FILE: the simulator's spectrum (live time us, clock time us, 1024 counts), one count\n"
    "per line, or 'channel count' pairs; lines starting with '#' are comments; or N42.42\n"
    "or CSV (their first spectrum). It must\n"
    "hold at least the channels searched (--channels), or be re-binned (--rebin).\n"
    "\n"
    "options:\n"
    "  --cal OFFSET,SLOPE[,QUAD]   energy calibration, keV (default 0,3,0)\n"
    "  --fwhm F                    resolution parameter (default 8.0)\n"
    "  --flags BITS                peak search option bits, e.g. 0x0e (default 0, as\n"
    "                              background stabilisation)\n"
    "  --channels N                channels searched, at most 1024 (default 1024)\n"
    "  --rebin OFFSET,SLOPE[,QUAD] the file's own calibration: re-bin it to --cal first\n"
    "  --format auto|sim|counts|pairs  file format (default auto)\n"
    "  --cesium                    stab: look for a Cs-137 check source instead\n"
    "  --min-area N                stab --cesium: minimum peak area (default 1000)\n"
    "  --live-time S               the spectrum's live time in seconds: the amplitude floor\n"
    "                              of the search follows it (default: the file's, if any)\n"
    "  --trace                     show the analysis reasoning\n"
    "  --sweep LO HI STEP          stab: stretch the spectrum by every factor from LO to HI\n"
    "                              and run the instrument's gain-control steps on each (as\n"
    "                              background stabilisation, or check-source stabilisation\n"
    "                              with --cesium; minimum area 1000). One line per factor:\n"
    "                              result code and pattern of the first step, the gain it\n"
    "                              corrects by, the steps that changed the gain, the last\n"
    "                              step's result, and the gain left after them.\n"
    "                              Needs the nominal --cal 0,3 (use --rebin); exit 1 when a\n"
    "                              factor is not recognised\n";

// The fewest channels --channels allows: the peak search needs room for its
// filters on both sides of a peak.
constexpr size_t MIN_CHANNELS = 16;
// The cap parse_args puts on (HI - LO) / STEP, so a sweep runs at most this many plus one factors:
// LO 0.9, HI 1.1, STEP 0.01 gives 20 steps and 21 factors.
constexpr int MAX_SWEEP_FACTORS = 1000;
// Gain-control steps per factor: enough for a voltage step and the digital
// gain after it, as the instrument takes them on fresh spectra.
constexpr int MAX_SWEEP_STEPS = 8;

// The parsed command line, filled by parse_args and read by main, stretched and run_sweep; the
// initial values are the defaults the usage text gives.
struct options_t {
  std::string command;
  std::string file;
  float cal[3] = {0.0f, 3.0f, 0.0f};
  // The file's own calibration, read only when do_rebin is set; without it the file is taken to be
  // at cal already.
  float rebin[3] = {0.0f, 0.0f, 0.0f};
  bool do_rebin = false;
  float fwhm = 8.0f;
  int flags = 0;
  int channels = 1024;
  spec_format_t format = SPEC_FORMAT_AUTO;
  bool cesium = false;
  int min_area = 1000;
  bool trace = false;
  // main uses the file's live time whenever this stays at or below zero.
  float live_time_s = -1.0f; // not given
  bool sweep = false;
  float sweep_lo = 0.0f, sweep_hi = 0.0f, sweep_step = 0.0f;
};

// Prints the message after the tool's name on stderr and returns 2, the exit code of every usage
// or input error, so callers can return its value directly.
int fail(const std::string& msg) {
  fprintf(stderr, "tq70_spec: %s\n", msg.c_str());
  return 2;
}

// Accepts only a string strtof reads to its end and whose value is finite: f != f catches NaN, and
// f - f != 0 catches infinities, since inf - inf is NaN. Overflow sets errno and is refused. On
// failure *v keeps its old value.
bool parse_float(const char* s, float* v) {
  char* end = nullptr;
  errno = 0;
  float f = strtof(s, &end);
  if (errno != 0 || end == s || *end != '\0' || f != f || f - f != 0.0f) return false;
  *v = f;
  return true;
}

// Base 0 lets strtol read decimal, 0x hex or leading-0 octal, so --flags 0x0e is accepted. The
// whole string must be consumed and the value must lie in lo..hi inclusive.
bool parse_long(const char* s, long lo, long hi, long* v) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// "OFFSET,SLOPE[,QUAD]" into {offset, slope, quad}.
bool parse_cal(const char* s, float* a3) {
  // Splits at every comma: "0,3" gives two parts and leaves QUAD at 0; "0,,3" gives an empty
  // middle part that parse_float refuses. a3 is written only after every part parses, so a failed
  // option leaves the earlier calibration as it was.
  std::string text(s);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  if (parts.size() < 2 || parts.size() > 3) return false;
  float v[3] = {0.0f, 0.0f, 0.0f};
  for (size_t i = 0; i < parts.size(); ++i)
    if (!parse_float(parts[i].c_str(), &v[i])) return false;
  a3[0] = v[0];
  a3[1] = v[1];
  a3[2] = v[2];
  return true;
}

// Returns 0 when o is complete, otherwise fail's code. Arguments are read left to right, so a
// later --cal replaces an earlier one. --help anywhere prints the usage and exits at once, even
// after a bad option has been skipped over.
int parse_args(int argc, char** argv, options_t* o) {
  if (argc < 2) return fail(std::string("missing command\n") + kUsage);
  o->command = argv[1];
  if (o->command == "-h" || o->command == "--help") {
    fputs(kUsage, stdout);
    exit(0);
  }
  if (o->command != "peaks" && o->command != "stab")
    return fail("unknown command '" + spec_file_printable(o->command) + "'\n" + kUsage);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    // Takes the next argument as the option's value and moves i past it; false when the option is
    // the last argument.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n;
    if (a == "--cal") {
      if (!value(&v) || !parse_cal(v, o->cal)) return fail("--cal needs OFFSET,SLOPE[,QUAD]");
    } else if (a == "--rebin") {
      if (!value(&v) || !parse_cal(v, o->rebin)) return fail("--rebin needs OFFSET,SLOPE[,QUAD]");
      o->do_rebin = true;
    } else if (a == "--fwhm") {
      // The value must be strictly positive; zero and negative widths are refused.
      if (!value(&v) || !parse_float(v, &o->fwhm) || !(o->fwhm > 0.0f))
        return fail("--fwhm needs a positive number");
    } else if (a == "--flags") {
      if (!value(&v) || !parse_long(v, 0, 0xff, &n)) return fail("--flags needs a number 0..0xff");
      o->flags = (int)n;
    } else if (a == "--channels") {
      if (!value(&v) || !parse_long(v, (long)MIN_CHANNELS, PK_MAX_CHANNELS, &n))
        return fail("--channels needs a number 16..1024");
      o->channels = (int)n;
    } else if (a == "--min-area") {
      // The upper bound keeps the cast to int below exact.
      if (!value(&v) || !parse_long(v, 0, 2000000000L, &n)) return fail("--min-area needs a count");
      o->min_area = (int)n;
    } else if (a == "--format") {
      if (!value(&v)) return fail("--format needs auto, sim, counts or pairs");
      std::string f = v;
      if (f == "auto") o->format = SPEC_FORMAT_AUTO;
      else if (f == "sim") o->format = SPEC_FORMAT_SIM;
      else if (f == "counts") o->format = SPEC_FORMAT_COUNTS;
      else if (f == "pairs") o->format = SPEC_FORMAT_PAIRS;
      else return fail("--format needs auto, sim, counts or pairs");
    } else if (a == "--cesium") {
      o->cesium = true;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a == "--live-time") {
      if (!value(&v) || !parse_float(v, &o->live_time_s) || !(o->live_time_s > 0.0f))
        return fail("--live-time needs a positive number of seconds");
    } else if (a == "--sweep") {
      // --sweep takes three values at once; all three must be present and numeric.
      const char *lo = nullptr, *hi = nullptr, *step = nullptr;
      if (!value(&lo) || !value(&hi) || !value(&step) || !parse_float(lo, &o->sweep_lo) ||
          !parse_float(hi, &o->sweep_hi) || !parse_float(step, &o->sweep_step))
        return fail("--sweep needs LO HI STEP");
      // The factor count is checked here so run_sweep cannot loop too long: LO 0.5, HI 2.0, STEP
      // 0.001 means 1500 steps and is refused.
      if (!(o->sweep_lo > 0.0f) || !(o->sweep_hi >= o->sweep_lo) || !(o->sweep_step > 0.0f) ||
          (o->sweep_hi - o->sweep_lo) / o->sweep_step > (float)MAX_SWEEP_FACTORS)
        return fail("--sweep needs 0 < LO <= HI and a STEP giving at most " +
                    std::to_string(MAX_SWEEP_FACTORS) + " factors");
      o->sweep = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown option '" + spec_file_printable(a) + "'");
    } else if (o->file.empty()) {
      o->file = a;
    } else {
      return fail("more than one FILE");
    }
  }
  if (o->file.empty()) return fail("missing FILE");
  // These checks come after the loop because --sweep, the command and --cal may appear in any
  // order.
  if (o->sweep) {
    if (o->command != "stab") return fail("--sweep belongs to the stab command");
    // Gain control recognises the lines under the instrument's nominal
    // calibration; another one would sweep a different instrument.
    if (o->cal[0] != 0.0f || o->cal[1] != 3.0f || o->cal[2] != 0.0f)
      return fail("--sweep works on the nominal calibration --cal 0,3; give the file's own with --rebin");
  }
  return 0;
}

// The analysis explains itself on these levels; shown with --trace.
void show_trace() {
  // main calls this before the file is loaded, so every level is registered before any analysis
  // runs.
  const char* levels[] = {"ANAL",      "ANAL_PP",    "ANAL_PP2",   "ANAL_PP3", "ANAL_UTH",
                          "ANAL_UTH2", "ANAL_UTH3",  "ANAL_TH",    "ANAL_TH2", "ANAL_TH3",
                          "ANAL_U",    "ANAL_U2",    "ANAL_U3",    "ANAL_CS",  "ANAL_CS2",
                          "ANAL_CS3",  "ANAL_KUTH",  "ANAL_KUTH2", "ANAL_KUTH3", "ANAL_KU",
                          "ANAL_KU2",  "ANAL_KU3",   "ANAL_K",     "ANAL_K2",  "ANAL_K3"};
  for (const char* l : levels) log_addlevel(l, 0, 1, 0, 0, "");
}

// The three exact classes come first; any other value is named only by whether it carries the
// PK_DECODED_WIDE bit.
const char* dublet_name(int dublet) {
  switch (dublet) {
  case PK_SINGLET: return "singlet";
  case PK_LARGE_DUBLET: return "large-dublet";
  case PK_NARROW_DUBLET: return "narrow-dublet";
  default: return (dublet & PK_DECODED_WIDE) ? "wide-decoded" : "other";
  }
}

// Prints the raw bits in hex, then the name of each set bit in table order. A set bit that is
// missing from the table shows only in the hex.
void print_pattern(int bits) {
  static const struct {
    int bit;
    const char* name;
  } names[] = {{STAB_UTH, "U/Th-596"}, {STAB_TH, "Th"},        {STAB_U, "U"},
               {STAB_CS, "Cs"},        {STAB_K, "K"},          {STAB_REF_TH, "ref:Th-2615"},
               {STAB_REF_U, "ref:U-1760"}, {STAB_REF_CS, "ref:Cs-662"}, {STAB_REF_K, "ref:K-1460"}};
  printf("pattern 0x%03x", bits);
  for (const auto& n : names)
    if (bits & n.bit) printf(" %s", n.name);
  printf("\n");
}

// The file's counts in the searched channels, every line stretched by
// gain (1.03 puts each line 3 % higher), counts split by channel overlap.
int stretched(const options_t& o, const spec_file_t& file, double gain, std::vector<int>* out) {
  // The source calibration is --rebin when given, otherwise cal itself. The destination divides
  // slope by gain and quad by gain squared, but not the offset. With cal 0,3 a 662 keV line at
  // channel 220.7 lands at 227.3 for gain 1.03. A nonzero result from spec_rebin means an unusable
  // calibration.
  const float* src = o.do_rebin ? o.rebin : o.cal;
  const float dst[3] = {o.cal[0], (float)(o.cal[1] / gain), (float)(o.cal[2] / (gain * gain))};
  out->assign((size_t)o.channels, 0);
  return spec_rebin(file.counts.data(), (int)file.counts.size(), src, out->data(), o.channels, dst);
}

// The gain the detector shows: the stretch, the photomultiplier's power law
// relative to the starting voltage, and the digital gain.
double total_gain(double stretch, const gain_params_t& p, const gain_params_t& start) {
  // Stretch 1.05 at the starting voltage with digital gain 0.95 gives 1.05 × 1 × 0.95 = 0.9975;
  // the voltage term is 1 until gain control changes p.hv.
  return stretch * pow((double)p.hv / start.hv, (double)p.hv_exp) * p.gain;
}

// Each factor starts from the default gain parameters. Each step re-bins the file with the total
// gain the earlier steps left, so every step sees a fresh spectrum as the instrument would.
// Returns 1 if any factor's first step is neither GAIN_DONE nor GAIN_MEASURE_AGAIN, 0 if all are,
// and 2 midway on a bad calibration.
int run_sweep(const options_t& o, const spec_file_t& file, float live_time_s) {
  const int type = o.cesium ? (GAIN_REF_CESIUM | GAIN_BY_GAIN_NARROW | GAIN_STORE_FWHM)
                            : (GAIN_REF_NATURAL | GAIN_BY_GAIN_WIDE);
  // lround absorbs float error in the quotient: LO 0.9, HI 1.1, STEP 0.05 may divide to 3.9999,
  // rounds to 4, and gives five factors, 0.90 to 1.10.
  const int n = (int)lround((o.sweep_hi - o.sweep_lo) / o.sweep_step) + 1;
  printf("# factor result pattern corrected steps last gain residual_%%\n");
  int unrecognised = 0;
  for (int k = 0; k < n; ++k) {
    // Computed from k rather than summed step by step, so rounding does not build up over many
    // factors.
    const double factor = o.sweep_lo + (double)k * o.sweep_step;
    // start stays fixed as the reference for total_gain's voltage ratio, while p is changed by
    // each gain_control_exec_lt call.
    gain_params_t start = GAIN_PARAMS_DEFAULT;
    start.fwhm_cs137 = o.fwhm;
    gain_params_t p = start;
    int first = 0, last = 0, pattern = 0, steps = 0;
    float corrected = 0.0f;
    for (int i = 0; i < MAX_SWEEP_STEPS; ++i) {
      std::vector<int> counts;
      if (stretched(o, file, total_gain(factor, p, start), &counts) != 0)
        return fail("--rebin or --cal is not an increasing calibration");
      float sel = 0.0f, fnd = 0.0f;
      int pat = 0;
      int r = gain_control_exec_lt(&p, type, counts.data(), o.channels, o.channels, live_time_s,
                                   &sel, &fnd, &pat);
      last = r;
      // Only the first step's pattern and correction are reported. corrected is selected over
      // found: a line selected at 220.7 and found at 227.3 gives 0.971, the factor that undoes a
      // 1.03 stretch. It is 0 when nothing was found.
      if (i == 0) {
        first = r;
        pattern = pat;
        corrected = fnd > 0.0f ? sel / fnd : 0.0f;
      }
      // Any other result ends this factor's steps without counting the step.
      if (r != GAIN_DONE && r != GAIN_MEASURE_AGAIN) break;
      ++steps;
      // Settled: the line is on its channel and nothing moved.
      if (r == GAIN_DONE && std::fabs(sel / fnd - 1.0f) < 0.001f) break;
    }
    // The gain left after the steps. The last column is its residual in percent: 1.0012 prints as
    // +0.12.
    const double gain = total_gain(factor, p, start);
    // Only the first step decides recognition; a later step that fails does not count.
    if (first != GAIN_DONE && first != GAIN_MEASURE_AGAIN) ++unrecognised;
    printf("%.4f %d 0x%03x %.4f %d %d %.4f %+.2f\n", factor, first, pattern, (double)corrected,
           steps, last, gain, (gain - 1.0) * 100.0);
  }
  return unrecognised ? 1 : 0;
}

} // namespace

// dose and convert are handed to spec_export_main before parse_args, which knows only peaks and
// stab. Exit code 0 means success, 1 means stab recognised nothing or a sweep factor went
// unrecognised, and 2 means an argument or file error.
int main(int argc, char** argv) {
  if (argc >= 2 && spec_export_command(argv[1])) return spec_export_main(argc, argv);
  options_t o;
  if (int r = parse_args(argc, argv, &o)) return r;
  if (o.trace) show_trace();

  spec_file_t file;
  std::string error;
  if (spec_load(o.file, o.format, &file, &error) != 0) return fail(error);

  // The search runs over o.channels channels: a shorter file would be
  // analysed with zeros for the channels it lacks, which is not its
  // spectrum.
  const std::string name = spec_file_printable(o.file, 200);
  const size_t have = file.counts.size();
  if (have < MIN_CHANNELS)
    return fail(name + ": " + std::to_string(have) + " channel(s); the analysis needs at least " +
                std::to_string(MIN_CHANNELS));
  // With neither --live-time nor a live time in the file this is 0 s.
  const float live_time_s =
      o.live_time_s > 0.0f ? o.live_time_s : (float)((double)file.live_time_us / 1e6);
  // The sweep re-bins the raw file counts itself at every step, so the checks on channel counts
  // below do not apply to it.
  if (o.sweep) return run_sweep(o, file, live_time_s);
  // Starts at zero so channels that the re-binning does not reach stay empty.
  std::vector<int> counts((size_t)o.channels, 0);
  if (o.do_rebin) {
    if (spec_rebin(file.counts.data(), (int)have, o.rebin, counts.data(), o.channels, o.cal) != 0)
      return fail("--rebin or --cal is not an increasing calibration");
    // Channels above the file's last energy receive nothing: say so.
    const float top = o.rebin[0] + o.rebin[1] * have + o.rebin[2] * have * have;
    // Walks down from the top channel while its energy is at or above the file's last one. A file
    // of 512 channels at slope 3 ends at 1536 keV; under cal 0,3, channel 511 is at 1533 keV, so
    // first_empty is 512 and the note names 512..1023.
    int first_empty = o.channels;
    while (first_empty > 0) {
      const float ch = (float)(first_empty - 1);
      if (o.cal[0] + o.cal[1] * ch + o.cal[2] * ch * ch < top) break;
      --first_empty;
    }
    if (first_empty < o.channels)
      fprintf(stderr, "tq70_spec: note: channels %d..%d lie above the file's last energy (%.0f keV) and are 0\n",
              first_empty, o.channels - 1, (double)top);
  } else {
    // Without --rebin the file is searched channel for channel, so its length must equal
    // --channels exactly.
    if (have > (size_t)o.channels)
      return fail(name + ": " + std::to_string(have) + " channels, more than " +
                  std::to_string(o.channels) + " (use --rebin or --channels)");
    if (have < (size_t)o.channels)
      return fail(name + ": " + std::to_string(have) + " channels, fewer than the " +
                  std::to_string(o.channels) + " searched (use --channels " + std::to_string(have) +
                  " or --rebin)");
    for (size_t i = 0; i < have; ++i) counts[i] = file.counts[i];
  }

  // Sized for the larger of the two limits set below.
  PK_peak_t peaks[PK_MAX_CANDIDATES * 2];
  // stab keeps at most 25 peaks and searches with flags 0, ignoring --flags; peaks takes the full
  // buffer and the user's bits.
  int max_peaks = o.command == "stab" ? 25 : PK_MAX_CANDIDATES * 2;
  int flags = o.command == "stab" ? 0 : o.flags;
  int num = PK_search_peaks_lt(counts.data(), o.channels, o.fwhm, peaks, max_peaks, o.cal, flags,
                               live_time_s);
  // A negative count is the search refusing the input; 0 peaks is not an error here.
  if (num < 0) return fail("peak search refused the spectrum");

  if (o.command == "peaks") {
    printf("# pos_ch fwhm_ch energy_keV area dublet\n");
    for (int i = 0; i < num; ++i)
      printf("%.2f %.2f %.1f %d %s\n", (double)peaks[i].pos, (double)peaks[i].fwhm,
             (double)peaks[i].energy, peaks[i].area, dublet_name(peaks[i].dublet));
    return 0;
  }

  float selected = 0, found = 0, fwhm = 0;
  int pattern = 0, r;
  if (o.cesium)
    r = find_cesium(peaks, num, o.channels, &selected, &found, &fwhm, &pattern, o.min_area);
  else
    r = find_natural_stab(peaks, num, o.cal, o.fwhm, &selected, &found, &pattern, 0);
  printf("peaks %d\n", num);
  // A failure to recognise exits 1, apart from the 2 used for argument and file errors. -2 and -4
  // have their own explanations; every other nonzero code is reported as nothing recognised.
  if (r != 0) {
    const char* why = r == -2   ? "a significant peak is not explained"
                      : r == -4 ? "no peaks"
                                : "nothing recognised";
    printf("result %d: %s\n", r, why);
    return 1;
  }
  printf("result 0\n");
  print_pattern(pattern);
  // The gain is the ratio that would move the found line onto the selected channel.
  printf("selected %.2f found %.2f gain %.4f\n", (double)selected, (double)found,
         (double)(selected / found));
  // Only find_cesium fills fwhm; the natural search leaves it at 0.
  if (o.cesium) printf("rel_fwhm %.2f\n", (double)fwhm);
  return 0;
}
