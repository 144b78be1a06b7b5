// The public parameters by their configuration key names, as they travel in
// the link's parameter record: read and written through the parameter table
// the daemon uses too.
#pragma once

#include "params/param_table.h"

#include <string>
#include <vector>

// Every parameter the link carries, in the table's order.
const std::vector<const param_field_t*>& param_keys();
// A key of the parameter file that the link does not carry.
bool param_key_not_on_link(const std::string& key);
// The row of a key the link carries, or null.
const param_field_t* param_key_find(const std::string& key);
// The field's value as text.
std::string param_get(const R52_params& p, const param_field_t& k);
// Sets the field from text: 0, -1 when the text is not a value of the key's
// type, -2 when it is out of range (the message says why).
int param_set(R52_params& p, const param_field_t& k, const std::string& text, std::string* message);
