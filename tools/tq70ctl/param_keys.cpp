/*
 * Lists the parameters the link carries and converts one field of an R52_params record to and from
 * text. Rows of wire type PARAM_WIRE_NONE are left out of the key list and of lookup, and
 * param_key_not_on_link tells such keys apart from unknown ones. Each field is reached through its
 * row's wire_offset into the record's bytes and copied with memcpy, so no alignment is assumed.
 * param_set checks text with the table's own rules before writing anything into the record.
 */
#include "param_keys.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const std::vector<const param_field_t*>& param_keys() {
  // Built once, on the first call, then returned by reference on every call.
  static const std::vector<const param_field_t*> keys = [] {
    std::vector<const param_field_t*> v;
    for (int i = 0; i < param_field_count; ++i)
      if (param_fields[i].wire != PARAM_WIRE_NONE) v.push_back(&param_fields[i]);
    return v;
  }();
  return keys;
}

bool param_key_not_on_link(const std::string& key) {
  const param_field_t* f = param_field_find(key.c_str());
  return f && f->wire == PARAM_WIRE_NONE;
}

const param_field_t* param_key_find(const std::string& key) {
  const param_field_t* f = param_field_find(key.c_str());
  return f && f->wire != PARAM_WIRE_NONE ? f : nullptr;
}

std::string param_get(const R52_params& p, const param_field_t& k) {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(&p) + k.wire_offset;
  char text[64];
  switch (k.wire) {
  case PARAM_WIRE_NONE: return "";
  case PARAM_WIRE_U16: {
    uint16_t v;
    memcpy(&v, at, 2);
    snprintf(text, sizeof text, "%u", v);
    break;
  }
  case PARAM_WIRE_U32: {
    // The daemon's int, negative where the range allows it.
    uint32_t v;
    memcpy(&v, at, 4);
    // Stored bytes 0xFFFFFFFF, for example, print as -1 when the minimum is negative and as
    // 4294967295 otherwise.
    if (k.min < 0)
      snprintf(text, sizeof text, "%d", (int32_t)v);
    else
      snprintf(text, sizeof text, "%u", v);
    break;
  }
  case PARAM_WIRE_F32: {
    float v;
    memcpy(&v, at, 4);
    snprintf(text, sizeof text, "%g", v);
    break;
  }
  case PARAM_WIRE_TEXT: return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), k.wire_size));
  }
  return text;
}

int param_set(R52_params& p, const param_field_t& k, const std::string& text, std::string* message) {
  uint8_t* at = reinterpret_cast<uint8_t*>(&p) + k.wire_offset;
  char range[160];
  if (k.wire == PARAM_WIRE_TEXT) {
    // wire_size counts the terminating NUL, so a 16-byte field holds at most 15 characters.
    if (text.size() > k.wire_size - 1) {
      snprintf(range, sizeof range, "%s takes at most %zu characters", k.key, k.wire_size - 1);
      *message = range;
      return -2;
    }
    if (!param_text_storable(text.c_str(), (int)k.size)) {
      snprintf(range, sizeof range, "%s cannot hold a double quote, a semicolon or a line break", k.key);
      *message = range;
      return -2;
    }
    R52_copy_text(reinterpret_cast<char*>(at), k.wire_size, text.c_str());
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // Integer keys refuse fractions: "2.5" fails the floor test while "3.0" passes as 3.
  if (text.empty() || *end != 0 || errno == ERANGE || !std::isfinite(v) ||
      (k.wire != PARAM_WIRE_F32 && v != std::floor(v))) {
    *message = "'" + text + "' is not " + (k.wire == PARAM_WIRE_F32 ? "a number" : "a whole number") + " (" +
               k.key + ")";
    return -1;
  }
  // The daemon's own check: what it would refuse is refused here.
  if (!param_value_ok(&k, v)) {
    char allowed[48];
    param_range_text(&k, allowed, sizeof allowed);
    snprintf(range, sizeof range, "value %s out of range for %s (%s)", text.c_str(), k.key, allowed);
    *message = range;
    return -2;
  }
  if (k.wire == PARAM_WIRE_U16) {
    uint16_t u = (uint16_t)v;
    memcpy(at, &u, 2);
  } else if (k.wire == PARAM_WIRE_U32) {
    // Converted through int32_t so that a negative value keeps its two's-complement bits in the
    // unsigned field.
    uint32_t u = (uint32_t)(int32_t)v;
    memcpy(at, &u, 4);
  } else {
    float f = (float)v;
    memcpy(at, &f, 4);
  }
  return 0;
}
