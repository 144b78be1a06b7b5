// ANSI N42.42-2011 documents (RadInstrumentData in the 2011 namespace),
// written and read with libxml2.
#pragma once

#include "exp_doc.h"

#include <string>

#define EXP_N42_NAMESPACE "http://physics.nist.gov/N42/2011/N42"
// A document larger than this is not read.
#define EXP_N42_MAX_BYTES (64 * 1024 * 1024)

// The document as N42 XML. -1 with the reason when it cannot be written
// whole: no measurement, a spectrum without channels, or a time the
// standard requires that is unknown.
int exp_n42_write(const exp_document_t& doc, std::string* xml, std::string* why);

// Reads the instrument, the measurements with their spectra, calibrations
// and start times, and the assay results. Channel data may be written
// out in full or with counted zeroes; counts must be whole numbers. -1
// with the reason (and the document left empty) on anything else.
int exp_n42_read(const std::string& xml, exp_document_t* doc, std::string* why);

// Whether text looks like an XML document (for readers that guess).
bool exp_n42_looks_like(const std::string& text);
