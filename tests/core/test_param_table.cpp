// The parameter table against the two records it describes.
#include "params/param_table.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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

// A value inside the row's range, different from row to row.
double inside(const param_field_t& f, int i) {
  if (f.type == PARAM_INT) return f.min + (i % (int)std::min(f.max - f.min + 1, 1000.0));
  return f.min + (f.max - f.min) * (0.1 + 0.01 * (i % 50));
}

void set_field(public_t* p, const param_field_t& f, double v) {
  char* at = reinterpret_cast<char*>(p) + f.offset;
  if (f.type == PARAM_INT) *reinterpret_cast<int*>(at) = (int)v;
  if (f.type == PARAM_FLOAT) *reinterpret_cast<float*>(at) = (float)v;
}

TEST(ParamTable, RangesFitTheirCarriersAndSurviveTheFile) {
  for (int i = 0; i < param_field_count; ++i) {
    const param_field_t& f = param_fields[i];
    if (f.type == PARAM_TEXT) continue;
    EXPECT_TRUE(std::isfinite(f.min) && std::isfinite(f.max)) << f.key;
    // What the link carries: a u16 field only its low 16 bits, a u32 field
    // the int's bits.
    if (f.wire == PARAM_WIRE_U16) {
      EXPECT_TRUE(f.min >= 0 && f.max <= 65535) << f.key;
    }
    if (f.wire == PARAM_WIRE_U32) {
      EXPECT_TRUE(f.min >= INT32_MIN && f.max <= INT32_MAX) << f.key;
    }
    if (f.type == PARAM_INT) {
      EXPECT_TRUE(f.min == std::floor(f.min) && f.max == std::floor(f.max)) << f.key;
    }
    // Both bounds are values of the field, and a float bound written with
    // six decimals, as the parameter file does, reads back in range.
    for (double bound : {f.min, f.max}) {
      EXPECT_TRUE(param_value_ok(&f, bound)) << f.key << " " << bound;
      if (f.type != PARAM_FLOAT) continue;
      char text[64];
      snprintf(text, sizeof text, "%.6f", (double)(float)bound);
      EXPECT_TRUE(param_value_ok(&f, strtof(text, nullptr))) << f.key << " " << text;
    }
  }
}

TEST(ParamTable, ValueCheck) {
  const param_field_t* calib = param_field_find("nai_dr_calib");
  const param_field_t* units = param_field_find("dr_units");
  const param_field_t* limit = param_field_find("neut_max_neg_ampl");
  ASSERT_TRUE(calib && units && limit);
  struct {
    const param_field_t* f;
    double v;
    int ok;
  } cases[] = {
      {calib, 1.0, 1},       {calib, INFINITY, 0}, {calib, -INFINITY, 0}, {calib, NAN, 0},
      {calib, 0.0, 0},       {calib, -1.0, 0},     {calib, 1e30, 0},      {calib, 1e300, 0},
      {units, 2.0, 1},       {units, 3.0, 0},      {units, 1.5, 0},       {units, -1.0, 0},
      {limit, -2000.0, 1}, // the negative lobe's limits are negative
      {limit, 4294965296.0, 0}, // the same bits taken as unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, param_value_ok(c.f, c.v)) << c.f->key << " " << c.v;
  char text[48];
  param_range_text(units, text, sizeof text);
  EXPECT_STREQ("0..2", text);
  param_range_text(calib, text, sizeof text);
  EXPECT_STREQ("0.0001..1e+09", text);
}

TEST(ParamTable, WireRoundTripAndTextThatCannotBeStored) {
  public_t p{};
  for (int i = 0; i < param_field_count; ++i) set_field(&p, param_fields[i], inside(param_fields[i], i));
  p.neut_min_neg_tail1 = -700; // a negative limit travels as its two's complement
  snprintf(p.manual_mode_passphrase, sizeof p.manual_mode_passphrase, "pass");
  R52_params w;
  params_to_wire(&p, &w);
  EXPECT_EQ(0, w.ident_time); // neither sent nor taken
  EXPECT_EQ(p.dr_units, w.dose_units);
  EXPECT_EQ(0xFFFFFD44u, w.neut_min_neg_tail1);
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
    LogCapture log(std::vector<std::string>{});
    EXPECT_EQ(1, params_from_wire(&w, &q)) << bad;
    EXPECT_STREQ("pass", q.manual_mode_passphrase) << bad;
    EXPECT_EQ(7, q.audio_volume);
  }
  // A passphrase filling the link's field is cut to what the record holds.
  memset(w.manual_mode_passphrase, 'x', sizeof w.manual_mode_passphrase);
  w.contrast = 1;
  EXPECT_EQ(0, params_from_wire(&w, &back));
  EXPECT_EQ(std::string(31, 'x'), back.manual_mode_passphrase);
}

// Puts v into the link's field of row f.
void put_wire(R52_params* w, const param_field_t& f, double v) {
  char* at = reinterpret_cast<char*>(w) + f.wire_offset;
  if (f.wire == PARAM_WIRE_U16) {
    uint16_t u = (uint16_t)v;
    memcpy(at, &u, 2);
  } else if (f.wire == PARAM_WIRE_U32) {
    uint32_t u = (uint32_t)(int64_t)v;
    memcpy(at, &u, 4);
  } else {
    float x = (float)v;
    memcpy(at, &x, 4);
  }
}

TEST(ParamTable, BadValuesFromTheLinkKeepThePreviousOnesAndAreCounted) {
  struct {
    const char* key;
    double v;
  } bad[] = {
      {"nai_dr_calib", INFINITY},  {"nai_dr_calib", NAN},       {"nai_dr_calib", 0.0},
      {"nai_dr_calib", -1.0},      {"gm_dr_calib", -INFINITY},  {"nai_dr_nominal", 0.0},
      {"gm_dr_nominal", -5.0},     {"gm_dead_time", 1.0},       {"nai2gm_dt_switch", 1.5},
      {"dose_rate_alarm_threshold_l1", NAN}, {"dose_alarm_threshold_l4", -1.0},
      {"dose_rate_alarm_threshold_l2", 1e30}, {"bg_acquire", 0},  {"bg_const", 0},
      {"neutron_alarm_filter_len", 129}, {"neutron_alarm_filter_len", 0},
      {"gamma_alarm_threshold_count", 0}, {"dr_units", 3},     {"nai_dr_units", 65535},
      {"dose_alarm_unit", 9},      {"assay_time", 4294967295.0}, {"calib_period", 4294967295.0},
      {"audio_volume", 101},       {"active_meas_method", 21},
  };
  for (const auto& c : bad) {
    const param_field_t* f = param_field_find(c.key);
    ASSERT_TRUE(f) << c.key;
    public_t before{};
    for (int i = 0; i < param_field_count; ++i) set_field(&before, param_fields[i], inside(param_fields[i], i));
    R52_params w;
    params_to_wire(&before, &w);
    put_wire(&w, *f, c.v);
    // Another field changes in the same request, and is taken.
    const param_field_t* other = param_field_find(strcmp(c.key, "audio_volume") ? "audio_volume" : "contrast");
    put_wire(&w, *other, other->min);
    public_t after = before;
    LogCapture log(std::vector<std::string>{});
    EXPECT_EQ(1, params_from_wire(&w, &after)) << c.key << " " << c.v;
    EXPECT_TRUE(LogCapture::contains(std::string("Parameter ") + c.key + " refused")) << LogCapture::all();
    EXPECT_EQ(0, memcmp(reinterpret_cast<char*>(&before) + f->offset, reinterpret_cast<char*>(&after) + f->offset,
                        f->size))
        << c.key << " " << c.v;
    int taken;
    memcpy(&taken, reinterpret_cast<char*>(&after) + other->offset, sizeof taken);
    EXPECT_EQ((int)other->min, taken) << c.key;
  }
  // Several at once are counted.
  public_t p{};
  for (int i = 0; i < param_field_count; ++i) set_field(&p, param_fields[i], inside(param_fields[i], i));
  R52_params w;
  params_to_wire(&p, &w);
  w.nai_dr_calib = INFINITY;
  w.gm_dr_calib = NAN;
  w.bg_acquire_len = 0;
  LogCapture log(std::vector<std::string>{});
  EXPECT_EQ(3, params_from_wire(&w, &p));
}

} // namespace
