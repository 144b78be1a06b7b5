// Readers of the plain-number text files of the front end and the data
// simulator: integers separated by white space. Every token is checked; a
// file that is not what it claims to be is refused with a reason instead of
// being half-read.
#pragma once

#include <cstddef>

#define INT_TEXT_FILE_OK 0
#define INT_TEXT_FILE_MISSING -1
#define INT_TEXT_FILE_BAD -2

// Reads up to max integers into values; *count is the number read, or
// max + 1 when the file holds more (the rest is not read). INT_TEXT_FILE_BAD,
// with the reason in err, for a token that is not an integer.
int int_text_file_read(const char* path, int* values, int max, int* count, char* err, size_t err_len);

// A spectrum file: live time (us), clock time (us), then exactly nch counts,
// none negative.
int int_text_file_read_spectrum(const char* path, int* live_us, int* clock_us, int* counts, int nch,
                           char* err, size_t err_len);
