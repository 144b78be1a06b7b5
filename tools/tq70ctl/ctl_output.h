// Files tq70ctl writes: whole or not at all, in the format asked for.
#pragma once

#include "ctl.h"
#include "exp_doc.h"

#include <initializer_list>
#include <string>

// An output file written whole or not at all: the text goes to a new file
// beside it, which takes its name only once complete. Opened before any
// work, so that a file that cannot be written is known before a
// measurement of many seconds, not after it.
class OutputFile {
public:
  ~OutputFile();
  int open(const std::string& path);
  int commit(const std::string& text);

private:
  std::string path_, temp_;
  int fd_ = -1;
};

// EXIT_OK when --format names one of allowed (or is not given: the first
// of them is the default), else EXIT_USAGE with the formats named.
int ctl_check_format(const ctl_options_t& o, const char* command, std::initializer_list<const char*> allowed);
// The format asked for, or the default of ctl_check_format.
std::string ctl_format(const ctl_options_t& o, std::initializer_list<const char*> allowed);

// The instrument's identity for the documents: serial number and versions.
exp_identity_t ctl_identity(CtlLink& l);

// One spectrum of the instrument into out, in --format (txt, n42 or csv),
// with the instrument's identity. Exit code, printing why on failure.
int ctl_write_spectrum(CtlLink& l, const ctl_options_t& o, const exp_spectrum_t& s, const std::string& what,
                       OutputFile* out);
// A document in --format n42 or csv (txt for a single 1024-channel
// spectrum).
int ctl_write_document(const ctl_options_t& o, const exp_document_t& doc, OutputFile* out);
