// Spectra as CSV. One spectrum is written one channel a row (channel,
// energy_keV, counts) after "# key,value" lines with its times, start,
// calibration and instrument; several are written one spectrum a row
// (start, live and real time, calibration, then the counts). Times are
// seconds with six decimals, so the microseconds read back exactly.
#pragma once

#include "exp_doc.h"

#include <string>

#define EXP_CSV_MAX_BYTES (64 * 1024 * 1024)

int exp_csv_write(const exp_document_t& doc, std::string* text, std::string* why);

// Reads either layout into one measurement per spectrum. -1 with the reason
// (naming the line) and the document left empty.
int exp_csv_read(const std::string& text, exp_document_t* doc, std::string* why);

// Whether text looks like one of these CSV layouts.
bool exp_csv_looks_like(const std::string& text);

// Seconds with six decimals from microseconds ("296.000000"); empty when
// unknown.
std::string exp_csv_seconds(long long us);
// Back: "" is EXP_UNKNOWN. 0 or -1.
int exp_csv_parse_seconds(const std::string& text, long long* us);
