// The public parameters by their configuration key names, as they travel in
// the parameter record of the link: where each lives in the record, its
// type and the values it may take.
#pragma once

#include "link/r52_wire.h"

#include <string>
#include <vector>

enum param_kind_t { PARAM_U16, PARAM_U32, PARAM_F32, PARAM_TEXT };

struct param_key_t {
  const char* key;
  param_kind_t kind;
  size_t offset; // in R52_params; for PARAM_TEXT the field's width in width
  size_t width;
  double min, max; // allowed values (numbers)
};

// Every key the link carries, in the order of the parameter file.
const std::vector<param_key_t>& param_keys();
// Keys of the file the link does not carry (they cannot be read or set here).
bool param_key_not_on_link(const std::string& key);
// The key's entry, or null.
const param_key_t* param_key_find(const std::string& key);
// The field's value as text.
std::string param_get(const R52_params& p, const param_key_t& k);
// Sets the field from text: 0, -1 when the text is not a value of the key's
// type, -2 when it is out of range (the message says why).
int param_set(R52_params& p, const param_key_t& k, const std::string& text, std::string* message);
