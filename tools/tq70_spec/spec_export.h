// Standard formats in tq70_spec: N42.42 and CSV files read beside the text
// formats, the dose rate the instrument computes from each spectrum, and
// conversion between the formats.
#pragma once

#include "spec_file.h"

#include <string>

// "dose" and "convert" are this file's commands.
bool spec_export_command(const char* name);
int spec_export_main(int argc, char** argv);

// Reads a spectrum file of any format tq70_spec knows: N42 and CSV (their
// first spectrum) as well as those of spec_file_read.
int spec_load(const std::string& path, spec_format_t format, spec_file_t* out, std::string* error);
