// A small JSON writer.
#include "exp_json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

std::string exp_json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += (char)c;
      }
    }
  }
  return out + "\"";
}

// need_comma_ is true after any finished value and false right after an opening bracket or a key.
// That way the first element of a container, and the value that follows a key, get no leading
// comma.
void ExpJson::comma() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

ExpJson& ExpJson::begin_object() {
  comma();
  out_ += '{';
  // The first member inside the new object must not be preceded by a comma.
  need_comma_ = false;
  return *this;
}

ExpJson& ExpJson::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

ExpJson& ExpJson::begin_array() {
  comma();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

ExpJson& ExpJson::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

ExpJson& ExpJson::key(const std::string& k) {
  comma();
  out_ += exp_json_string(k);
  out_ += ':';
  // The value that follows the key belongs to it, so no comma goes between them.
  need_comma_ = false;
  return *this;
}

ExpJson& ExpJson::value(const std::string& s) {
  comma();
  out_ += exp_json_string(s);
  return *this;
}

ExpJson& ExpJson::value(double v) {
  comma();
  // JSON has no NaN or infinity, so such values are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Enough digits that a float or double reads back as itself.
  char text[40];
  snprintf(text, sizeof text, "%.17g", v);
  double back = 0;
  // Tries 6 to 17 significant digits and keeps the shortest text that scans back to the same
  // double. For example, 0.1 stops at 6 digits as "0.1". If no attempt matches, text keeps the
  // 17-digit form from the last pass.
  for (int digits = 6; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (sscanf(text, "%lf", &back) == 1 && back == v) break;
  }
  out_ += text;
  return *this;
}

ExpJson& ExpJson::value(long long v) {
  comma();
  out_ += std::to_string(v);
  return *this;
}

ExpJson& ExpJson::value(unsigned long long v) {
  comma();
  out_ += std::to_string(v);
  return *this;
}

ExpJson& ExpJson::value(bool v) {
  comma();
  out_ += v ? "true" : "false";
  return *this;
}

ExpJson& ExpJson::null() {
  comma();
  out_ += "null";
  return *this;
}

ExpJson& ExpJson::fixed(double v, int decimals) {
  comma();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char text[64];
  // decimals fixes the digits after the point, e.g. 12.3456789 with 7 gives "12.3456789" and with
  // 1 gives "12.3".
  snprintf(text, sizeof text, "%.*f", decimals, v);
  out_ += text;
  return *this;
}
