// Standard formats in tq70_spec: reading N42.42 and CSV, the dose command
// and the convert command.
#include "spec_export.h"

#include "exp_csv.h"
#include "exp_n42.h"
#include "exp_text.h"
#include "exp_time.h"
#include "math/dose.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The help text for dose and convert: printed on --help and after a missing FILE.
const char* kUsage =
    "usage: tq70_spec dose --calib C [--live S] [--skip N] FILE...\n"
    "       tq70_spec convert FILE --to n42|csv|txt -o OUT [--live S] [--real S] [--start T]\n"
    "                 [--cal OFFSET,SLOPE[,QUAD]]\n"
    "\n"
    "  dose     one line per spectrum: file, spectrum number (from 1), live time (s) and the\n"
    "           dose rate the instrument computes from it: C x the dose-weighted sum of its\n"
    "           1024 channels / live time. C is the instrument's nai_dr_calib (tq70ctl params)\n"
    "  convert  writes FILE's spectra in another format: N42.42-2011, CSV or the simulator's\n"
    "           text (one 1024-channel spectrum)\n"
    "\n"
    "FILE: N42.42-2011 XML, the CSV of tq70ctl and tq70_spec, the simulator's text, one count\n"
    "per line, 'channel count' pairs, or one spectrum a line (values separated by blanks,\n"
    "tabs, commas or semicolons; lines starting with '#' are comments).\n"
    "\n"
    "options:\n"
    "  --calib C     dose: the dose-rate calibration constant\n"
    "  --live S      live time in seconds of spectra whose file gives none\n"
    "  --real S      convert: real time in seconds, where the file gives none\n"
    "  --start T     convert: start, YYYY-MM-DDTHH:MM:SSZ, where the file gives none\n"
    "  --skip N      one spectrum a line: N leading values of each line are not counts\n"
    "  --cal ...     convert: the energy calibration, where the file gives none\n"
    "  --to F        convert: the format written\n"
    "  -o OUT        convert: the file written\n";

// Same convention as the peaks and stab commands: message on stderr, exit code 2.
int fail(const std::string& msg) {
  fprintf(stderr, "tq70_spec: %s\n", msg.c_str());
  return 2;
}

// calib stays NaN until --calib is given, so run_dose can tell it is missing. The times stay
// EXP_UNKNOWN until given, and cal is used only when has_cal is set.
struct options_t {
  std::string command, to, output;
  std::vector<std::string> files;
  double calib = NAN;
  long long live_us = EXP_UNKNOWN, real_us = EXP_UNKNOWN, start_s = EXP_UNKNOWN;
  int skip = 0;
  double cal[3] = {0, 0, 0};
  bool has_cal = false;
};

// A whole file, bounded: directories, devices and files beyond the largest
// document are refused.
int read_text(const std::string& path, std::string* text, std::string* error) {
  // Reads in 64 KiB blocks until end of file and retries a read that EINTR interrupts. FIFOs are
  // allowed, so a pipe can be read. The descriptor is closed on every path after open. On error
  // *text may hold a partial read.
  const std::string name = spec_file_printable(path, 200);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open: " + strerror(errno);
    return -1;
  }
  struct stat st;
  std::string what;
  if (fstat(fd, &st) != 0) what = std::string("cannot read: ") + strerror(errno);
  else if (S_ISDIR(st.st_mode)) what = "is a directory, not a spectrum file";
  else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) what = "is a device, not a spectrum file";
  char buf[65536];
  // The loop runs only while no problem is recorded, so a failed fstat or a refused file type
  // never reaches read.
  while (what.empty()) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) what = std::string("cannot read: ") + strerror(errno);
    if (n <= 0) break;
    // The size is checked before appending, so text never grows past EXP_N42_MAX_BYTES.
    if (text->size() + (size_t)n > EXP_N42_MAX_BYTES) what = "too large for a spectrum file";
    else text->append(buf, (size_t)n);
  }
  close(fd);
  if (!what.empty()) {
    *error = name + ": " + what;
    return -1;
  }
  return 0;
}

// '\r' counts as a separator, so CRLF lines give no stray token at the end.
bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r'; }

// A run of separators counts as one, so "1,,2" gives {"1", "2"}: empty fields are dropped, not
// read as zero.
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && separator(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !separator(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// One spectrum a line: every data line holds skip values and then at least
// 1024 counts. 1 when the text is laid out so, 0 when it is not, -1 on a
// malformed line of such a file.
int read_lines(const std::string& text, int skip, exp_document_t* doc, std::string* error) {
  // Every non-comment line is collected first. The text counts as one spectrum a line when any
  // line holds skip + EXP_SIM_CHANNELS values, and only then is each line checked. Each line
  // becomes its own measurement with a single spectrum and no times or calibration.
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool wide = false;
  std::vector<std::pair<int, std::vector<std::string>>> rows;
  while (std::getline(in, line)) {
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    // Blank and '#' lines are skipped but still counted, so the line numbers in errors match the
    // file.
    if (first == std::string::npos || line[first] == '#') continue;
    rows.push_back({number, tokens(line)});
    if (rows.back().second.size() >= (size_t)skip + EXP_SIM_CHANNELS) wide = true;
  }
  if (!wide) return 0;
  size_t channels = 0;
  for (const auto& r : rows) {
    const auto& t = r.second;
    if (t.size() <= (size_t)skip) {
      *error = "line " + std::to_string(r.first) + ": " + std::to_string(t.size()) + " values, no counts after --skip " +
               std::to_string(skip);
      return -1;
    }
    // The first data line fixes the channel count every later line must match.
    if (channels == 0) channels = t.size() - (size_t)skip;
    if (t.size() - (size_t)skip != channels) {
      *error = "line " + std::to_string(r.first) + ": " + std::to_string(t.size() - (size_t)skip) +
               " counts, the first spectrum has " + std::to_string(channels);
      return -1;
    }
    if (channels > EXP_MAX_CHANNELS) {
      *error = "line " + std::to_string(r.first) + ": more than " + std::to_string(EXP_MAX_CHANNELS) + " counts";
      return -1;
    }
    exp_spectrum_t s;
    for (size_t c = (size_t)skip; c < t.size(); ++c) {
      char* end = nullptr;
      errno = 0;
      // strtoull accepts a leading minus and wraps the value, so '-' is refused explicitly; errno
      // catches overflow and *end catches trailing text.
      unsigned long long v = strtoull(t[c].c_str(), &end, 10);
      if (t[c][0] == '-' || errno || *end) {
        *error = "line " + std::to_string(r.first) + ": count '" + spec_file_printable(t[c]) + "' of channel " +
                 std::to_string(c - (size_t)skip) + " is not a whole number from 0";
        return -1;
      }
      s.counts.push_back(v);
    }
    exp_measurement_t m;
    m.spectra.push_back(std::move(s));
    doc->measurements.push_back(std::move(m));
  }
  return 1;
}

// Every spectrum of a file's text.
int parse_document(const std::string& path, const std::string& text, int skip, exp_document_t* doc,
                   std::string* error) {
  // The tests run in order: N42, CSV, one spectrum a line, then the single-spectrum text formats.
  // Only the simulator's format brings live and real times and a calibration; the other text
  // formats give counts alone.
  const std::string name = spec_file_printable(path, 200);
  std::string why;
  int r;
  if (exp_n42_looks_like(text)) {
    r = exp_n42_read(text, doc, &why);
  } else if (exp_csv_looks_like(text)) {
    r = exp_csv_read(text, doc, &why);
  } else {
    r = read_lines(text, skip, doc, &why);
    if (r == 1) {
      // read_lines returns 1 on success; its -1 stays and becomes the error below.
      r = 0;
    } else if (r == 0) {
      spec_file_t f;
      r = spec_file_parse(text, SPEC_FORMAT_AUTO, &f, &why);
      if (r == 0) {
        exp_spectrum_t s;
        // Counts are widened to uint64_t, the type the exporters hold.
        for (int c : f.counts) s.counts.push_back((uint64_t)c);
        if (f.format == SPEC_FORMAT_SIM) {
          // The instrument's own spectrum, at its nominal calibration.
          s.live_us = f.live_time_us;
          s.real_us = f.clock_time_us;
          exp_nominal_calibration(s.counts.size(), s.cal);
          s.has_cal = true;
        }
        exp_measurement_t m;
        m.spectra.push_back(std::move(s));
        doc->measurements.push_back(std::move(m));
      }
    }
  }
  if (r != 0) {
    *error = name + ": " + why;
    return -1;
  }
  return 0;
}

// Every spectrum of a file.
int load_document(const std::string& path, int skip, exp_document_t* doc, std::string* error) {
  // The file is read in full first, so any format test sees the whole text.
  std::string text;
  if (read_text(path, &text, error) != 0) return -1;
  return parse_document(path, text, skip, doc, error);
}

// Accepts what exp_csv_parse_seconds accepts, provided the result is not negative; callers also
// refuse 0.
bool parse_seconds(const char* s, long long* us) {
  std::string t = s;
  return !t.empty() && exp_csv_parse_seconds(t, us) == 0 && *us >= 0;
}

int parse(int argc, char** argv, options_t* o) {
  // argv[1] is dose or convert, since main checks it with spec_export_command first. Options may
  // come in any order, and every word that is not an option becomes a FILE.
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--calib") {
      char* end = nullptr;
      // A NaN fails the > 0 test and isfinite refuses infinity, so only a finite positive constant
      // passes.
      if (!value(&v) || !((o->calib = strtod(v, &end)) > 0) || *end || !std::isfinite(o->calib))
        return fail("--calib needs a positive number");
    } else if (a == "--live") {
      if (!value(&v) || !parse_seconds(v, &o->live_us) || o->live_us == 0)
        return fail("--live needs seconds above 0");
    } else if (a == "--real") {
      if (!value(&v) || !parse_seconds(v, &o->real_us) || o->real_us == 0)
        return fail("--real needs seconds above 0");
    } else if (a == "--start") {
      if (!value(&v) || exp_datetime_parse(v, &o->start_s) != 0) return fail("--start needs YYYY-MM-DDTHH:MM:SSZ");
    } else if (a == "--skip") {
      char* end = nullptr;
      // When the value is missing, v stays null and the !v test stops before *end is read.
      long n = value(&v) ? strtol(v, &end, 10) : -1;
      if (!v || *end || n < 0 || n > 1000) return fail("--skip needs a number 0..1000");
      o->skip = (int)n;
    } else if (a == "--cal") {
      double c[3] = {0, 0, 0};
      char extra = 0;
      // sscanf must fill at least OFFSET and SLOPE; "0,3" leaves QUAD at 0. The %c catches text
      // after a third number, as in "0,3,0x". isfinite of the sum refuses an infinite or NaN term.
      if (!value(&v) || sscanf(v, "%lf,%lf,%lf%c", &c[0], &c[1], &c[2], &extra) < 2 || extra ||
          !std::isfinite(c[0] + c[1] + c[2]) || !(c[1] > 0))
        return fail("--cal needs OFFSET,SLOPE[,QUAD] with a positive slope");
      for (int k = 0; k < 3; ++k) o->cal[k] = c[k];
      o->has_cal = true;
    } else if (a == "--to") {
      if (!value(&v)) return fail("--to needs n42, csv or txt");
      o->to = v;
    } else if (a == "-o") {
      if (!value(&v)) return fail("-o needs a file");
      o->output = v;
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown option '" + spec_file_printable(a) + "'");
    } else {
      o->files.push_back(a);
    }
  }
  if (o->files.empty()) return fail("missing FILE\n" + std::string(kUsage));
  return 0;
}

// Every file and every spectrum is handled on its own: a refused one is reported and counted, and
// the rest go on. Returns 1 if anything was refused. The rate is calib × dose_summ_spect / live
// seconds: calib 0.001, a weighted sum of 50000 and 100 s give 0.5.
int run_dose(const options_t& o) {
  if (!(o.calib > 0)) return fail("dose needs the calibration constant: --calib C (the instrument's nai_dr_calib)");
  int refused = 0;
  for (const std::string& path : o.files) {
    exp_document_t doc;
    std::string error;
    if (load_document(path, o.skip, &doc, &error) != 0) {
      fail(error);
      ++refused;
      continue;
    }
    const std::string name = spec_file_printable(path, 200);
    int index = 0;
    for (const exp_measurement_t& m : doc.measurements)
      for (const exp_spectrum_t& s : m.spectra) {
        ++index;
        // The spectrum's own live time wins; --live applies only when the file gives none.
        const long long live = s.live_us > 0 ? s.live_us : o.live_us;
        std::string why;
        if (s.counts.size() != EXP_SIM_CHANNELS) {
          why = std::to_string(s.counts.size()) + " channels; the dose weights are for 1024";
        } else if (live <= 0) {
          why = "no live time (give --live)";
        }
        // The loop stops at the first problem, and counts is used only when every count fits an
        // int.
        std::vector<int> counts;
        for (uint64_t c : s.counts) {
          if (!why.empty()) break;
          if (c > (uint64_t)INT_MAX) why = "a count above " + std::to_string(INT_MAX);
          counts.push_back((int)c);
        }
        if (!why.empty()) {
          fail(name + ": spectrum " + std::to_string(index) + ": " + why);
          ++refused;
          continue;
        }
        const double rate = o.calib * dose_summ_spect(counts.data()) / (live / 1e6);
        printf("%s %d %.6f %.6g\n", name.c_str(), index, live / 1e6, rate);
      }
  }
  return refused ? 1 : 0;
}

// Fields the file leaves negative are filled from the options. The text is written to OUT.part and
// renamed over OUT only when complete.
int run_convert(const options_t& o) {
  if (o.files.size() != 1) return fail("convert reads one FILE");
  if (o.to != "n42" && o.to != "csv" && o.to != "txt") return fail("convert needs --to n42, csv or txt");
  if (o.output.empty()) return fail("convert needs -o OUT");
  exp_document_t doc;
  std::string error;
  if (load_document(o.files[0], o.skip, &doc, &error) != 0) return fail(error);
  size_t spectra = 0;
  bool nominal = false;
  for (exp_measurement_t& m : doc.measurements)
    for (exp_spectrum_t& s : m.spectra) {
      ++spectra;
      // Set when any spectrum has a calibration from neither the file nor --cal; the note below
      // reports it.
      nominal = nominal || (!s.has_cal && !o.has_cal);
      // Only negative fields are replaced, so values the file gives take precedence over the
      // options.
      if (s.live_us < 0) s.live_us = o.live_us;
      if (s.real_us < 0) s.real_us = o.real_us;
      if (s.start_s < 0) s.start_s = o.start_s;
      if (!s.has_cal && o.has_cal) {
        for (int k = 0; k < 3; ++k) s.cal[k] = o.cal[k];
        s.has_cal = true;
      }
    }
  std::string text, why;
  int r;
  if (o.to == "n42") r = exp_n42_write(doc, &text, &why);
  else if (o.to == "csv") r = exp_csv_write(doc, &text, &why);
  else if (spectra != 1) r = -1, why = "the simulator's text holds one spectrum";
  else r = exp_sim_write(doc.measurements[0].spectra[0], &text, &why);
  if (r != 0) return fail("cannot write " + o.to + ": " + why + " (see --live, --real, --start)");
  // The note is skipped for txt.
  if (nominal && o.to != "txt")
    fprintf(stderr, "tq70_spec: note: no energy calibration in the file or --cal: written with the TQ-70's "
                    "nominal one (3072 keV over the channels)\n");
  // Whole or nothing: a new file that takes the name when complete.
  const std::string temp = o.output + ".part";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return fail("cannot write " + spec_file_printable(o.output, 200) + ": " + strerror(errno));
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked as well as fwrite, since buffered data is written at close; ok keeps both
  // results.
  ok = fclose(f) == 0 && ok;
  // On any failure the partial file is removed, and OUT keeps its old content, if it had any.
  if (!ok || rename(temp.c_str(), o.output.c_str()) != 0) {
    unlink(temp.c_str());
    return fail("cannot write " + spec_file_printable(o.output, 200) + ": " + strerror(errno));
  }
  return 0;
}

} // namespace

// main checks argv[1] with this before its own parsing, so these names never reach the peaks and
// stab parser.
bool spec_export_command(const char* name) { return !strcmp(name, "dose") || !strcmp(name, "convert"); }

// parse stops on a usage error with fail's code before either command runs.
int spec_export_main(int argc, char** argv) {
  options_t o;
  if (int r = parse(argc, argv, &o)) return r;
  return o.command == "dose" ? run_dose(o) : run_convert(o);
}

// An explicit format goes straight to spec_file_read. In auto mode the text is read once and
// either parsed as a text format or, for N42 and CSV, reduced to its first spectrum. Times that
// are zero or absent become 0.
int spec_load(const std::string& path, spec_format_t format, spec_file_t* out, std::string* error) {
  if (format != SPEC_FORMAT_AUTO) return spec_file_read(path, format, out, error);
  std::string text;
  if (read_text(path, &text, error) != 0) return -1;
  if (!exp_n42_looks_like(text) && !exp_csv_looks_like(text)) {
    // The text formats, from the text already read (a pipe reads once).
    if (text.size() > SPEC_FILE_MAX_BYTES) {
      *error = spec_file_printable(path, 200) + ": larger than " + std::to_string(SPEC_FILE_MAX_BYTES / (1024 * 1024)) +
               " MiB: not a spectrum file";
      return -1;
    }
    if (spec_file_parse(text, format, out, error) != 0) {
      *error = spec_file_printable(path, 200) + ": " + *error;
      return -1;
    }
    return 0;
  }
  exp_document_t doc;
  // N42 and CSV never reach read_lines, so the skip value does not matter here.
  if (parse_document(path, text, 0, &doc, error) != 0) return -1;
  const exp_spectrum_t& s = doc.measurements[0].spectra[0];
  *out = spec_file_t{};
  for (uint64_t c : s.counts) {
    if (c > (uint64_t)INT_MAX) {
      *error = spec_file_printable(path, 200) + ": a count above " + std::to_string(INT_MAX);
      *out = spec_file_t{};
      return -1;
    }
    out->counts.push_back((int)c);
  }
  out->live_time_us = s.live_us > 0 ? s.live_us : 0;
  out->clock_time_us = s.real_us > 0 ? s.real_us : 0;
  return 0;
}
