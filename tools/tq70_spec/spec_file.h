// Reading spectrum text files: the simulator's format (live time µs, clock
// time µs, then 1024 counts), one count per line, or "channel count" pairs.
// Lines starting with '#' are comments.
#pragma once

#include <string>
#include <vector>

enum spec_format_t { SPEC_FORMAT_AUTO, SPEC_FORMAT_SIM, SPEC_FORMAT_COUNTS, SPEC_FORMAT_PAIRS };

#define SPEC_FILE_MAX_CHANNELS 16384 // longer files are refused
// A spectrum of the largest size is well under a megabyte of text; a larger
// file (or a device that never ends) is not read.
#define SPEC_FILE_MAX_BYTES (4 * 1024 * 1024)
#define SPEC_SIM_CHANNELS 1024

struct spec_file_t {
  std::vector<int> counts;
  long long live_time_us = 0; // 0 when the file gives no times
  long long clock_time_us = 0;
  spec_format_t format = SPEC_FORMAT_AUTO; // the format that was read
};

// Parses text. 0 on success; -1 with a message naming the line in *error.
int spec_file_parse(const std::string& text, spec_format_t format, spec_file_t* out,
                    std::string* error);

// Text from a file, fit for a terminal: bytes that are not printable ASCII
// as \xNN, cut after max_chars characters ("..." marks the cut).
std::string spec_file_printable(const std::string& text, size_t max_chars = 40);

// Reads and parses a file (or a pipe); the message names the file too. A
// directory, a device and a file larger than SPEC_FILE_MAX_BYTES are
// refused with what they are.
int spec_file_read(const std::string& path, spec_format_t format, spec_file_t* out,
                   std::string* error);
