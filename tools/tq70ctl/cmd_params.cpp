// params and set: the public parameters by their configuration key names.
#include "ctl.h"
#include "ctl_json.h"
#include "param_keys.h"

#include "rlk_comm/r52_client.h"

#include <cstdio>

// The whole parameter record is fetched once. Text output is one line per key in param_keys order,
// with the key padded to 32 columns and text values quoted.
int cmd_params(CtlLink& l, const ctl_options_t& o) {
  R52_params p;
  if (int rc = l.check(R52_get_params(l.id(), &p, 1), "params")) return rc;
  if (o.json) {
    fputs(ctl_params_json(p).c_str(), stdout);
    return EXIT_OK;
  }
  for (const param_field_t* f : param_keys()) {
    const param_field_t& k = *f;
    std::string v = param_get(p, k);
    printf("%-32s = %s\n", k.key, k.wire == PARAM_WIRE_TEXT ? ("\"" + v + "\"").c_str() : v.c_str());
  }
  return EXIT_OK;
}

// Works as read, change, write: the whole record is fetched, one field is changed by param_set,
// and the whole record is sent back, so every other field keeps the instrument's value. A name
// that is not found is reported differently when the key is known but not carried by the link.
int cmd_set(CtlLink& l, const ctl_options_t& o) {
  const std::string& name = o.args[1];
  const std::string& value = o.args[2];
  const param_field_t* k = param_key_find(name);
  if (!k) {
    return ctl_fail(EXIT_UNKNOWN_KEY, param_key_not_on_link(name)
                                          ? "parameter '" + name + "' is not carried by the link"
                                          : "unknown parameter '" + name + "'");
  }
  R52_params p;
  if (int rc = l.check(R52_get_params(l.id(), &p, 1), "params")) return rc;
  std::string message;
  if (param_set(p, *k, value, &message) != 0) return ctl_fail(EXIT_BAD_VALUE, message);
  if (int rc = l.check(R52_set_params(l.id(), &p, 1), "set")) return rc;
  // Read back: what the instrument now holds.
  R52_params back;
  if (int rc = l.check(R52_get_params(l.id(), &back, 1), "params")) return rc;
  // The value printed comes from the record read back, in param_get's form, not from the text the
  // user typed.
  printf("%s = %s\n", k->key, param_get(back, *k).c_str());
  return EXIT_OK;
}
