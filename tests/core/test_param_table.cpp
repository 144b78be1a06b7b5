// The parameter table against the two records it describes.
#include "params/param_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Marks the bytes [offset, offset + size) of a record as covered; false when
// one of them already was.
bool cover(std::vector<int>& bytes, size_t offset, size_t size) {
  if (offset + size > bytes.size()) return false;
  for (size_t i = offset; i < offset + size; ++i)
    if (bytes[i]++) return false;
  return true;
}

TEST(ParamTable, EveryFieldOfBothRecordsHasExactlyOneRow) {
  std::vector<int> record(sizeof(public_t)), wire(sizeof(R52_params));
  std::set<std::string> keys;
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    EXPECT_TRUE(keys.insert(f.key).second) << "key twice: " << f.key;
    EXPECT_TRUE(cover(record, f.offset, f.size)) << f.key;
    if (f.wire != PARAM_WIRE_NONE) {
      EXPECT_TRUE(cover(wire, f.wire_offset, f.wire_size)) << f.key;
      EXPECT_EQ(f.type == PARAM_TEXT, f.wire == PARAM_WIRE_TEXT) << f.key;
    }
    EXPECT_LE(f.min, f.max) << f.key;
  }
  // The record has no padding: a field without a row shows as a hole.
  for (size_t i = 0; i < record.size(); ++i) EXPECT_EQ(1, record[i]) << "public_t byte " << i;
  // On the wire, only the reserved words and ident_time (neither sent nor
  // taken) are left.
  size_t free_bytes = 0;
  for (int b : wire) free_bytes += b == 0;
  const size_t reserved = sizeof(R52_params::ident_time) +
                          4 * (30 + 30 + 32 + 29 + 26 + 29 + 28 + 32 + 32 + 7 + 4);
  EXPECT_EQ(reserved, free_bytes);
}

TEST(ParamTable, WireRoundTripAndTextThatCannotBeStored) {
  public_t p{};
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    char* at = reinterpret_cast<char*>(&p) + f.offset;
    if (f.type == PARAM_INT) *reinterpret_cast<int*>(at) = 1000 + i;
    if (f.type == PARAM_FLOAT) *reinterpret_cast<float*>(at) = 0.5f + (float)i;
  }
  snprintf(p.manual_mode_passphrase, sizeof p.manual_mode_passphrase, "pass");
  R52_params w;
  params_to_wire(&p, &w);
  EXPECT_EQ(0, w.ident_time); // neither sent nor taken
  EXPECT_EQ(1000 + 4, w.dose_units);
  public_t back{};
  EXPECT_EQ(0, params_from_wire(&w, &back));
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    if (f.wire == PARAM_WIRE_NONE) continue;
    EXPECT_EQ(0, memcmp(reinterpret_cast<char*>(&p) + f.offset, reinterpret_cast<char*>(&back) + f.offset, f.size))
        << f.key;
  }
  // A u16 field carries the low 16 bits.
  p.contrast = 65537;
  params_to_wire(&p, &w);
  EXPECT_EQ(1, w.contrast);
  // Text the parameter file could not hold is not taken; the rest is.
  for (const char* bad : {"a;b", "a\"b", "a\nb"}) {
    R52_copy_text(w.manual_mode_passphrase, sizeof w.manual_mode_passphrase, bad);
    w.audio_volume = 7;
    public_t q = back;
    EXPECT_EQ(-1, params_from_wire(&w, &q)) << bad;
    EXPECT_STREQ("pass", q.manual_mode_passphrase) << bad;
    EXPECT_EQ(7, q.audio_volume);
  }
  // A passphrase filling the link's field is cut to what the record holds.
  memset(w.manual_mode_passphrase, 'x', sizeof w.manual_mode_passphrase);
  EXPECT_EQ(0, params_from_wire(&w, &back));
  EXPECT_EQ(std::string(31, 'x'), back.manual_mode_passphrase);
}

} // namespace
