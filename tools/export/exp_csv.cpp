// Spectra as CSV.
#include "exp_csv.h"

#include "exp_text.h"
#include "exp_time.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>

namespace {

// exp_csv_read tells the two header lines apart by their first field, "channel" or "start"; the
// wide one is followed by c0, c1, … one column per channel.
const char* kLongHeader = "channel,energy_keV,counts";
const char* kWideHeader = "start,live_time_s,real_time_s,cal_offset_keV,cal_slope_keV,cal_quad_keV";

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string field(const std::string& s) {
  // Example: a,"b becomes "a,""b"; quotes are doubled and line breaks become spaces, so a field
  // never spans two lines, which the line-based reader needs.
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c == '\n' || c == '\r' ? ' ' : c);
  return q + "\"";
}

// Splits one line into fields, honouring quotes.
std::vector<std::string> split(const std::string& line) {
  // Fields are not trimmed, a quote anywhere opens quoting, a doubled quote inside quotes is one
  // quote, and an empty line gives one empty field.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string at_line(int n, const std::string& what) { return "line " + std::to_string(n) + ": " + what; }

int parse_count(const std::string& t, uint64_t* v) {
  // strtoull would accept leading spaces and a minus sign, wrapping "-1" to the largest value, so
  // the first character must be a digit; overflow (ERANGE) and trailing text give -1.
  if (t.empty() || !isdigit((unsigned char)t[0])) return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(t.c_str(), &end, 10);
  if (errno || *end) return -1;
  *v = n;
  return 0;
}

// Trailing text, out-of-range values, inf and nan give -1, and *v is left untouched on failure.
int parse_double(const std::string& t, double* v) {
  if (t.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  double d = strtod(t.c_str(), &end);
  if (errno || *end || !std::isfinite(d)) return -1;
  *v = d;
  return 0;
}

// A spectrum without its own calibration is written at the nominal one, and write_long marks it as
// such.
void cal_of(const exp_spectrum_t& s, double cal[3]) {
  if (s.has_cal) {
    for (int k = 0; k < 3; ++k) cal[k] = s.cal[k];
  } else {
    exp_nominal_calibration(s.counts.size(), cal);
  }
}

// EXP_UNKNOWN, or any negative start, is written as an empty field, and both readers read an empty
// field back as unknown.
std::string start_text(long long s) { return s < 0 ? "" : exp_datetime_text(s); }

// The meta lines come before the header, so exp_csv_read has gathered them all before it reads the
// rows.
void write_long(const exp_document_t& doc, std::string* out) {
  const exp_measurement_t& m = doc.measurements[0];
  const exp_spectrum_t& s = m.spectra[0];
  double cal[3];
  cal_of(s, cal);
  std::string& o = *out;
  o += "# TQ-70 spectrum\n";
  o += "# manufacturer," + field(doc.instrument.manufacturer) + "\n";
  o += "# model," + field(doc.instrument.model) + "\n";
  if (!doc.instrument.serial.empty()) o += "# serial," + field(doc.instrument.serial) + "\n";
  if (!m.description.empty()) o += "# description," + field(m.description) + "\n";
  o += "# start," + start_text(s.start_s) + "\n";
  o += "# live_time_s," + exp_csv_seconds(s.live_us) + "\n";
  o += "# real_time_s," + exp_csv_seconds(s.real_us) + "\n";
  // The trailing "nominal" makes read_long leave has_cal false, so a nominal calibration stays
  // nominal across a round trip.
  o += "# calibration_keV," + exp_number_text(cal[0]) + "," + exp_number_text(cal[1]) + "," +
       exp_number_text(cal[2]) + (s.has_cal ? "" : ",nominal") + "\n";
  if (m.position.valid)
    o += "# position," + exp_number_text(m.position.latitude) + "," + exp_number_text(m.position.longitude) +
         "," + exp_number_text(m.position.altitude) + "\n";
  if (!m.method.empty()) o += "# method," + field(m.method) + "\n";
  // A negative uncertainty, meaning not given, is written as an empty field, which read_long
  // leaves at its default.
  for (const exp_nuclide_t& n : m.nuclides)
    o += "# result," + field(n.name) + "," + field(n.unit) + "," + exp_number_text(n.value) + "," +
         (n.uncertainty >= 0 ? exp_number_text(n.uncertainty) : "") + "," +
         (n.below_detection_limit ? "below_detection_limit" : "detected") +
         (n.above_alarm_limit ? ",above_alarm_limit" : "") + "\n";
  o += kLongHeader;
  o += '\n';
  char e[48];
  for (size_t c = 0; c < s.counts.size(); ++c) {
    const double ch = (double)c;
    // Example: cal {0, 1.5, 0} at channel 2 gives 3.000. read_long takes the channel from the
    // first field and the count from the last, and ignores this column.
    snprintf(e, sizeof e, "%.3f", cal[0] + cal[1] * ch + cal[2] * ch * ch);
    o += std::to_string(c) + "," + e + "," + std::to_string(s.counts[c]) + "\n";
  }
}

// A wide row carries only the times, the calibration and the counts, with no description, method,
// position or results; the calibration is written as numbers, so a nominal one reads back with
// has_cal true.
void write_wide(const exp_document_t& doc, size_t channels, std::string* out) {
  std::string& o = *out;
  o += "# TQ-70 spectra, one a row\n";
  o += "# manufacturer," + field(doc.instrument.manufacturer) + "\n";
  o += "# model," + field(doc.instrument.model) + "\n";
  if (!doc.instrument.serial.empty()) o += "# serial," + field(doc.instrument.serial) + "\n";
  o += kWideHeader;
  for (size_t c = 0; c < channels; ++c) {
    o += ",c";
    o += std::to_string(c);
  }
  o += '\n';
  for (const exp_measurement_t& m : doc.measurements)
    for (const exp_spectrum_t& s : m.spectra) {
      if (s.counts.size() != channels) continue;
      double cal[3];
      cal_of(s, cal);
      o += start_text(s.start_s) + "," + exp_csv_seconds(s.live_us) + "," + exp_csv_seconds(s.real_us) + "," +
           exp_number_text(cal[0]) + "," + exp_number_text(cal[1]) + "," + exp_number_text(cal[2]);
      for (uint64_t c : s.counts) {
        o += ',';
        o += std::to_string(c);
      }
      o += '\n';
    }
}

struct meta_t {
  std::string key;
  std::vector<std::string> values;
};

int read_long(const std::vector<std::pair<int, std::string>>& rows, const std::vector<meta_t>& meta,
              exp_document_t* doc, std::string* why) {
  exp_measurement_t m;
  exp_spectrum_t s;
  // Keys may come in any order and may repeat, the last one winning; unknown keys, and result or
  // position lines with too few values, are ignored.
  for (const meta_t& k : meta) {
    const std::string v = k.values.empty() ? "" : k.values[0];
    if (k.key == "manufacturer") doc->instrument.manufacturer = v;
    else if (k.key == "model") doc->instrument.model = v;
    else if (k.key == "serial") doc->instrument.serial = v;
    else if (k.key == "description") m.description = v;
    else if (k.key == "method") m.method = v;
    else if (k.key == "start" && !v.empty() && exp_datetime_parse(v, &s.start_s) != 0) {
      *why = "start '" + v + "' is not a date and time";
      return -1;
    } else if ((k.key == "live_time_s" || k.key == "real_time_s") &&
               exp_csv_parse_seconds(v, k.key[0] == 'l' ? &s.live_us : &s.real_us) != 0) {
      *why = k.key + " '" + v + "' is not a time in seconds";
      return -1;
    } else if (k.key == "calibration_keV") {
      if (k.values.size() < 3 || parse_double(k.values[0], &s.cal[0]) || parse_double(k.values[1], &s.cal[1]) ||
          parse_double(k.values[2], &s.cal[2])) {
        *why = "calibration_keV needs offset, slope and quadratic term";
        return -1;
      }
      s.has_cal = !(k.values.size() > 3 && k.values[3] == "nominal");
    } else if (k.key == "position" && k.values.size() >= 3) {
      // A position whose three numbers do not all parse stays invalid instead of failing the read.
      m.position.valid = !parse_double(k.values[0], &m.position.latitude) &&
                         !parse_double(k.values[1], &m.position.longitude) &&
                         !parse_double(k.values[2], &m.position.altitude);
    } else if (k.key == "result" && k.values.size() >= 5) {
      exp_nuclide_t n;
      n.name = k.values[0];
      n.unit = k.values[1];
      if (parse_double(k.values[2], &n.value) || (!k.values[3].empty() && parse_double(k.values[3], &n.uncertainty))) {
        *why = "result " + n.name + ": values are not numbers";
        return -1;
      }
      n.below_detection_limit = k.values[4] == "below_detection_limit";
      n.above_alarm_limit = k.values.size() > 5 && k.values[5] == "above_alarm_limit";
      m.nuclides.push_back(n);
    }
  }
  // seen holds the line that gave each channel; line numbers start at 1, so 0 means not yet given.
  std::vector<int> seen;
  for (const auto& row : rows) {
    std::vector<std::string> f = split(row.second);
    // channel,energy,counts or channel,counts.
    if (f.size() != 3 && f.size() != 2) {
      *why = at_line(row.first, "expected channel, energy and counts");
      return -1;
    }
    uint64_t ch, count;
    if (parse_count(f[0], &ch) || ch >= EXP_MAX_CHANNELS) {
      *why = at_line(row.first, "channel '" + f[0] + "' is not a number below " + std::to_string(EXP_MAX_CHANNELS));
      return -1;
    }
    if (parse_count(f.back(), &count)) {
      *why = at_line(row.first, "count '" + f.back() + "' is not a whole number from 0");
      return -1;
    }
    // Channels may come in any order and with gaps: rows for channels 0 and 3 only give four
    // counts, with channels 1 and 2 at zero.
    if (ch >= s.counts.size()) {
      s.counts.resize((size_t)ch + 1, 0);
      seen.resize((size_t)ch + 1, 0);
    }
    if (seen[ch]) {
      *why = at_line(row.first, "channel " + std::to_string(ch) + " already given on line " + std::to_string(seen[ch]));
      return -1;
    }
    seen[ch] = row.first;
    s.counts[ch] = count;
  }
  if (s.counts.empty()) {
    *why = "no channels";
    return -1;
  }
  m.spectra.push_back(std::move(s));
  doc->measurements.push_back(std::move(m));
  return 0;
}

int read_wide(const std::vector<std::string>& header, const std::vector<std::pair<int, std::string>>& rows,
              const std::vector<meta_t>& meta, exp_document_t* doc, std::string* why) {
  for (const meta_t& k : meta) {
    const std::string v = k.values.empty() ? "" : k.values[0];
    if (k.key == "manufacturer") doc->instrument.manufacturer = v;
    else if (k.key == "model") doc->instrument.model = v;
    else if (k.key == "serial") doc->instrument.serial = v;
  }
  // fixed is the wide header's own six columns; header.size() <= fixed is tested first, so the
  // wrapped difference of a shorter header is never used.
  const size_t fixed = split(kWideHeader).size();
  const size_t channels = header.size() - fixed;
  if (header.size() <= fixed || channels > EXP_MAX_CHANNELS) {
    *why = "the header names no channels (or more than " + std::to_string(EXP_MAX_CHANNELS) + ")";
    return -1;
  }
  for (const auto& row : rows) {
    std::vector<std::string> f = split(row.second);
    if (f.size() != header.size()) {
      *why = at_line(row.first, std::to_string(f.size()) + " fields, the header has " + std::to_string(header.size()));
      return -1;
    }
    exp_spectrum_t s;
    // An empty start leaves start_s unknown; an empty live or real time reads as EXP_UNKNOWN.
    if (!f[0].empty() && exp_datetime_parse(f[0], &s.start_s)) {
      *why = at_line(row.first, "start '" + f[0] + "' is not a date and time");
      return -1;
    }
    if (exp_csv_parse_seconds(f[1], &s.live_us) || exp_csv_parse_seconds(f[2], &s.real_us)) {
      *why = at_line(row.first, "live or real time is not a time in seconds");
      return -1;
    }
    for (int k = 0; k < 3; ++k)
      if (parse_double(f[3 + (size_t)k], &s.cal[k])) {
        *why = at_line(row.first, "calibration '" + f[3 + (size_t)k] + "' is not a number");
        return -1;
      }
    s.has_cal = true;
    s.counts.resize(channels);
    for (size_t c = 0; c < channels; ++c)
      if (parse_count(f[fixed + c], &s.counts[c])) {
        *why = at_line(row.first, "count '" + f[fixed + c] + "' of channel " + std::to_string(c) +
                                      " is not a whole number from 0");
        return -1;
      }
    // Each wide row becomes its own measurement with one spectrum.
    exp_measurement_t m;
    m.spectra.push_back(std::move(s));
    doc->measurements.push_back(std::move(m));
  }
  if (doc->measurements.empty()) {
    *why = "no spectra";
    return -1;
  }
  return 0;
}

} // namespace

// Example: 296000000 µs gives "296.000000"; a negative value gives an empty field.
std::string exp_csv_seconds(long long us) {
  if (us < 0) return "";
  char t[48];
  snprintf(t, sizeof t, "%lld.%06lld", us / 1000000, us % 1000000);
  return t;
}

int exp_csv_parse_seconds(const std::string& text, long long* us) {
  if (text.empty()) {
    *us = EXP_UNKNOWN;
    return 0;
  }
  // Exact decimal arithmetic: a double would lose microseconds of long times.
  const char* p = text.c_str();
  long long whole = 0, frac = 0;
  int digits = 0, fdigits = 0;
  while (isdigit((unsigned char)*p) && digits < 15) whole = whole * 10 + (*p++ - '0'), ++digits;
  if (!digits) return -1;
  if (*p == '.') {
    ++p;
    while (isdigit((unsigned char)*p)) {
      // Six fractional digits are kept, and a seventh of 5 or more adds one microsecond that may
      // carry into the seconds: "2.9999996" gives 999999 + 1, so 2 s plus 1000000 µs = 3000000 µs.
      if (fdigits < 6) frac = frac * 10 + (*p - '0'), ++fdigits;
      else if (fdigits == 6 && *p >= '5') ++frac, fdigits = 7; // rounded at the microsecond
      ++p;
    }
  }
  if (*p) return -1;
  // Fewer than six digits are scaled up: "1.5" has frac 5 from one digit, and 5 × 10^5 = 500000,
  // so the result is 1500000 µs.
  for (int k = fdigits > 6 ? 6 : fdigits; k < 6; ++k) frac *= 10;
  *us = whole * 1000000 + frac;
  return 0;
}

bool exp_csv_looks_like(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line that is neither blank nor a comment decides.
    if (line.empty() || line[0] == '#') continue;
    return line.compare(0, 7, "channel") == 0 && line.find(',') != std::string::npos
               ? true
               : line.compare(0, strlen(kWideHeader), kWideHeader) == 0;
  }
  return false;
}

// The first spectrum sets the channel count; one spectrum gives the long layout and several give
// the wide one, all of the same size.
int exp_csv_write(const exp_document_t& doc, std::string* text, std::string* why) {
  size_t spectra = 0, channels = 0;
  for (const exp_measurement_t& m : doc.measurements)
    for (const exp_spectrum_t& s : m.spectra) {
      if (s.counts.empty()) {
        *why = "a spectrum without channels";
        return -1;
      }
      if (spectra == 0) channels = s.counts.size();
      ++spectra;
    }
  if (spectra == 0) {
    *why = "nothing to write: no spectrum";
    return -1;
  }
  std::string out;
  if (spectra == 1) {
    write_long(doc, &out);
  } else {
    // One table per number of channels would need several files: a row
    // holds the first size's spectra, and the others are refused here.
    for (const exp_measurement_t& m : doc.measurements)
      for (const exp_spectrum_t& s : m.spectra)
        if (s.counts.size() != channels) {
          *why = "spectra of " + std::to_string(channels) + " and " + std::to_string(s.counts.size()) +
                 " channels cannot share one table";
          return -1;
        }
    write_wide(doc, channels, &out);
  }
  *text = std::move(out);
  return 0;
}

int exp_csv_read(const std::string& text, exp_document_t* doc, std::string* why) {
  *doc = exp_document_t{};
  // Both are cleared after the reset, so a file that names neither reads back with both empty
  // instead of with the defaults.
  doc->instrument.manufacturer.clear();
  doc->instrument.model.clear();
  if (text.size() > EXP_CSV_MAX_BYTES) {
    *why = "larger than " + std::to_string(EXP_CSV_MAX_BYTES / (1024 * 1024)) + " MiB";
    return -1;
  }
  std::istringstream in(text);
  std::string line;
  std::vector<meta_t> meta;
  std::vector<std::string> header;
  std::vector<std::pair<int, std::string>> rows;
  // Blank and comment lines are counted too, so the numbers in messages match the file's own
  // lines.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      *why = at_line(number, "binary data");
      return -1;
    }
    if (line.empty()) continue;
    if (line[0] == '#') {
      // A title line has no comma and gives one field, so it is dropped; spaces before the key are
      // trimmed, and the values are kept as written.
      std::vector<std::string> f = split(line.substr(1));
      if (f.size() >= 2) {
        size_t a = f[0].find_first_not_of(' ');
        meta.push_back({a == std::string::npos ? "" : f[0].substr(a), {f.begin() + 1, f.end()}});
      }
      continue;
    }
    // The first line that is neither blank nor a comment is the header; every later one is a row
    // kept with its line number.
    if (header.empty()) header = split(line);
    else rows.push_back({number, line});
  }
  int r;
  if (!header.empty() && header[0] == "channel")
    r = read_long(rows, meta, doc, why);
  else if (!header.empty() && header[0] == "start")
    r = read_wide(header, rows, meta, doc, why);
  else {
    *why = "no header line ('" + std::string(kLongHeader) + "' or '" + kWideHeader + ",c0,...')";
    r = -1;
  }
  // On any failure the document is reset, so no half-read spectra are left in it.
  if (r != 0) *doc = exp_document_t{};
  return r;
}
