// The seed corpus of the link fuzz targets: one request per command code of
// the link, with a payload of the record that command takes.
//
// The committed corpus under tests/fuzz/corpus/ is written from this table
// by gen_link_corpus; the fuzz test checks that it still matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct link_seed_t {
  uint16_t code;
  std::string name; // file name: code and command, e.g. "8003_set_time"
  std::vector<uint8_t> payload;
};

// Every request code of the link, in code order. The UDP discovery codes
// are left out: they never reach the dispatcher.
std::vector<link_seed_t> link_seeds();

// The seed as a complete frame (input of the raw target).
std::vector<uint8_t> link_seed_frame(const link_seed_t& s);
// The seed as code, status word 0 and payload (input of the structured
// target).
std::vector<uint8_t> link_seed_struct(const link_seed_t& s);

// The corpus folders below a corpus root.
#define LINK_CORPUS_RAW "link"
#define LINK_CORPUS_STRUCT "link_struct"

// Writes both corpora below root, replacing what is there: 0, or -1.
int link_corpus_write(const std::string& root);
