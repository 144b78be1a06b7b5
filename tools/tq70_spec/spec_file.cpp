// Spectrum text files. Every value is checked: a count must be a whole
// number from 0 to INT_MAX, a channel must be unique and below the limit,
// and each fault is reported with its line.
#include "spec_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A data line that survived filtering, split into its whitespace-separated tokens, with its
// 1-based number in the source text kept so that every later message can point at it.
struct line_t {
  int number; // from 1
  std::vector<std::string> tokens;
};

std::string at_line(int number, const std::string& what) {
  return "line " + std::to_string(number) + ": " + what;
}

// A token of the file as the messages quote it.
std::string quoted(const std::string& token) {
  // The token passes through spec_file_printable with its default of 40 characters, so a long or
  // binary token is quoted shortened and escaped rather than verbatim.
  std::string q(1, '\'');
  q += spec_file_printable(token);
  q += '\'';
  return q;
}

// Whole number in [lo, hi]; 0 or -1.
int parse_int(const std::string& token, long long lo, long long hi, long long* value) {
  // strtoll on an empty string returns 0 with end at the terminator, so without this check an
  // empty token would pass as 0.
  if (token.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  // Tokens come from stream extraction and so hold no whitespace; a leading '+' is still accepted
  // by strtoll.
  long long v = strtoll(token.c_str(), &end, 10);
  // Trailing text such as "1.5" or "12abc" leaves *end non-zero; a value beyond long long sets
  // ERANGE. "4294967296" as a count parses but exceeds INT_MAX and is refused.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return -1;
  *value = v;
  return 0;
}

// number counts every physical line, blank and comment lines included, so messages match the line
// an editor shows.
int split_lines(const std::string& text, std::vector<line_t>* lines, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // Drops the carriage return of CRLF files so it never ends up in the last token.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t first = raw.find_first_not_of(" \t");
    // Lines of only spaces and tabs, and lines whose first non-blank is '#', are skipped before
    // the NUL check.
    if (first == std::string::npos || raw[first] == '#') continue;
    // parse_int hands c_str() to strtoll, which would stop at an embedded NUL and read "12\0xyz"
    // as 12; such a line is refused outright.
    if (raw.find('\0') != std::string::npos) {
      *error = at_line(number, "binary data");
      return -1;
    }
    line_t l{number, {}};
    std::istringstream words(raw);
    std::string w;
    while (words >> w) l.tokens.push_back(w);
    lines->push_back(l);
  }
  // A file of only comments and blank lines ends here, with a message naming no line.
  if (lines->empty()) {
    *error = "no data lines";
    return -1;
  }
  return 0;
}

// Channel index is the position among data lines; comment and blank lines do not advance it.
int read_counts(const std::vector<line_t>& lines, spec_file_t* out, std::string* error) {
  for (const line_t& l : lines) {
    if (l.tokens.size() != 1) {
      *error = at_line(l.number, "expected one count, found " + std::to_string(l.tokens.size()) +
                                     " values");
      return -1;
    }
    long long v;
    if (parse_int(l.tokens[0], 0, INT_MAX, &v) != 0) {
      *error = at_line(l.number, "count " + quoted(l.tokens[0]) + " is not a whole number from 0 to " +
                                     std::to_string(INT_MAX));
      return -1;
    }
    // Checked before the push, so exactly 16384 counts are accepted and the 16385th data line is
    // the one reported.
    if (out->counts.size() >= SPEC_FILE_MAX_CHANNELS) {
      *error = at_line(l.number, "more than " + std::to_string(SPEC_FILE_MAX_CHANNELS) +
                                     " channels");
      return -1;
    }
    out->counts.push_back((int)v);
  }
  return 0;
}

// Pairs may come in any order; counts grows to the highest channel plus one and unnamed channels
// stay 0. seen_at holds the line that gave each channel, 0 meaning not yet given, which is
// unambiguous because line numbers start at 1.
int read_pairs(const std::vector<line_t>& lines, spec_file_t* out, std::string* error) {
  std::vector<int> seen_at;
  for (const line_t& l : lines) {
    if (l.tokens.size() != 2) {
      *error = at_line(l.number, "expected 'channel count', found " +
                                     std::to_string(l.tokens.size()) + " values");
      return -1;
    }
    long long ch, v;
    if (parse_int(l.tokens[0], 0, SPEC_FILE_MAX_CHANNELS - 1, &ch) != 0) {
      *error = at_line(l.number, "channel " + quoted(l.tokens[0]) + " is not a whole number from 0 to " +
                                     std::to_string(SPEC_FILE_MAX_CHANNELS - 1));
      return -1;
    }
    if (parse_int(l.tokens[1], 0, INT_MAX, &v) != 0) {
      *error = at_line(l.number, "count " + quoted(l.tokens[1]) + " is not a whole number from 0 to " +
                                     std::to_string(INT_MAX));
      return -1;
    }
    // Example: "5 10" then "2 3" grows counts to six entries on the first line, and the result is
    // 0 0 3 0 0 10.
    if ((size_t)ch >= out->counts.size()) {
      out->counts.resize((size_t)ch + 1, 0);
      seen_at.resize((size_t)ch + 1, 0);
    }
    if (seen_at[(size_t)ch]) {
      *error = at_line(l.number, "channel " + std::to_string(ch) + " already given on line " +
                                     std::to_string(seen_at[(size_t)ch]));
      return -1;
    }
    seen_at[(size_t)ch] = l.number;
    out->counts[(size_t)ch] = (int)v;
  }
  return 0;
}

// The simulator reads whitespace-separated integers regardless of lines.
int read_sim(const std::vector<line_t>& lines, spec_file_t* out, std::string* error) {
  size_t index = 0;
  for (const line_t& l : lines) {
    for (const std::string& t : l.tokens) {
      // Tested before parsing, so a surplus value is reported on its own line even if it is not a
      // number.
      if (index >= 2 + SPEC_SIM_CHANNELS) {
        *error = at_line(l.number, "more than " + std::to_string(SPEC_SIM_CHANNELS) +
                                       " counts after the two times");
        return -1;
      }
      long long v;
      long long hi = index < 2 ? LLONG_MAX : INT_MAX;
      if (parse_int(t, 0, hi, &v) != 0) {
        *error = at_line(l.number, std::string(index < 2 ? "time" : "count") + " " + quoted(t) +
                                       " is not a whole number from 0");
        return -1;
      }
      if (index == 0)
        out->live_time_us = v;
      else if (index == 1)
        out->clock_time_us = v;
      else
        out->counts.push_back((int)v);
      ++index;
    }
  }
  // split_lines guarantees at least one line, so lines.back() exists. A file stopping after 1000
  // values yields "simulator spectrum ends after 1000 of 1026 values".
  if (index != 2 + SPEC_SIM_CHANNELS) {
    *error = at_line(lines.back().number, "simulator spectrum ends after " +
                                              std::to_string(index) + " of " +
                                              std::to_string(2 + SPEC_SIM_CHANNELS) + " values");
    return -1;
  }
  return 0;
}

// Pairs when every data line has two values; the simulator format when the
// file holds exactly two times and 1024 counts in any other layout; else one
// count per line.
spec_format_t detect(const std::vector<line_t>& lines) {
  // A single pass records whether every line has two tokens, whether every line has one, and the
  // total token count.
  bool all_pairs = true, all_single = true;
  size_t values = 0;
  for (const line_t& l : lines) {
    all_pairs = all_pairs && l.tokens.size() == 2;
    all_single = all_single && l.tokens.size() == 1;
    values += l.tokens.size();
  }
  // 1026 values in two-token lines means 513 lines, which fits both pairs and a simulator file
  // written two values per line.
  if (values == 2 + SPEC_SIM_CHANNELS && all_pairs) {
    // 513 pairs or a simulator file laid out two values a line: pairs
    // number their channels 0, 1, 2, ...
    bool numbered = true;
    for (size_t i = 0; i < lines.size() && numbered; ++i)
      numbered = lines[i].tokens[0] == std::to_string(i);
    return numbered ? SPEC_FORMAT_PAIRS : SPEC_FORMAT_SIM;
  }
  // Any other layout with exactly 1026 values, including 1026 single counts, is read as the
  // simulator format with its first two values as times.
  if (values == 2 + SPEC_SIM_CHANNELS) return SPEC_FORMAT_SIM;
  if (all_pairs) return SPEC_FORMAT_PAIRS;
  if (all_single) return SPEC_FORMAT_COUNTS;
  // Mixed layouts: judge by the first line, which then names the bad one.
  return lines.front().tokens.size() == 2 ? SPEC_FORMAT_PAIRS : SPEC_FORMAT_COUNTS;
}

} // namespace

// *out is reset first so no earlier content survives; with an explicit format detection is
// skipped, and every format other than SIM and PAIRS is read as one count per line.
int spec_file_parse(const std::string& text, spec_format_t format, spec_file_t* out,
                    std::string* error) {
  *out = spec_file_t{};
  std::vector<line_t> lines;
  if (split_lines(text, &lines, error) != 0) return -1;
  if (format == SPEC_FORMAT_AUTO) format = detect(lines);
  out->format = format;
  int r = format == SPEC_FORMAT_SIM     ? read_sim(lines, out, error)
          : format == SPEC_FORMAT_PAIRS ? read_pairs(lines, out, error)
                                        : read_counts(lines, out, error);
  // A failing reader may have filled part of the spectrum; the reset leaves the default empty
  // result instead.
  if (r != 0) *out = spec_file_t{};
  return r;
}

// shown counts input bytes, an escaped byte counting as one. The cut is tested before each further
// byte, so "..." appears only when bytes remain: "abcd" with max_chars 3 gives "abc...", "abc"
// gives "abc".
std::string spec_file_printable(const std::string& text, size_t max_chars) {
  std::string out;
  size_t shown = 0;
  for (unsigned char ch : text) {
    if (shown == max_chars) return out + "...";
    // The backslash is escaped too, as \x5c, so an escape in the output never reads as a literal
    // backslash.
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out += (char)ch;
    } else {
      char esc[8];
      // "\xNN" plus its terminator needs five bytes; esc has eight.
      snprintf(esc, sizeof esc, "\\x%02x", ch);
      out += esc;
    }
    ++shown;
  }
  return out;
}

int spec_file_read(const std::string& path, spec_format_t format, spec_file_t* out,
                   std::string* error) {
  // The path may contain any bytes; only its printable form, up to 200 characters, goes into
  // messages.
  const std::string name = spec_file_printable(path, 200);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open: " + strerror(errno);
    return -1;
  }
  struct stat st;
  std::string what;
  // Checks on the open descriptor before any read. A FIFO is allowed for piped input; a device is
  // refused because its reads may never end. The size test bounds only regular files in advance,
  // since a pipe reports no size.
  if (fstat(fd, &st) != 0) what = std::string("cannot read: ") + strerror(errno);
  else if (S_ISDIR(st.st_mode)) what = "is a directory, not a spectrum file";
  else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) what = "is a device, not a spectrum file";
  else if (st.st_size > SPEC_FILE_MAX_BYTES)
    what = "larger than " + std::to_string(SPEC_FILE_MAX_BYTES / (1024 * 1024)) + " MiB: not a spectrum file";
  std::string text;
  if (what.empty()) {
    // The size may change while it is read: the bound holds whatever it is.
    char buf[65536];
    for (;;) {
      // Interrupted reads are retried; any other error ends the loop with a message.
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        what = std::string("cannot read: ") + strerror(errno);
        break;
      }
      if (n == 0) break;
      // The bound is checked per chunk, so a file growing during the read or an endless pipe stops
      // at SPEC_FILE_MAX_BYTES without the text ever exceeding it.
      if (text.size() + (size_t)n > SPEC_FILE_MAX_BYTES) {
        what = "larger than " + std::to_string(SPEC_FILE_MAX_BYTES / (1024 * 1024)) + " MiB: not a spectrum file";
        break;
      }
      text.append(buf, (size_t)n);
    }
  }
  // Closed on every path after a successful open, before either the error report or the parse.
  close(fd);
  if (!what.empty()) {
    *out = spec_file_t{};
    *error = name + ": " + what;
    return -1;
  }
  if (spec_file_parse(text, format, out, error) != 0) {
    *error = name + ": " + *error;
    return -1;
  }
  return 0;
}
