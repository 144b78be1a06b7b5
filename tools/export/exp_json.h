// A small JSON writer for the GeoJSON export and the tools' --json output:
// strings escaped whole, numbers that are not finite written as null.
#pragma once

#include <string>

class ExpJson {
public:
  ExpJson& begin_object();
  ExpJson& end_object();
  ExpJson& begin_array();
  ExpJson& end_array();
  ExpJson& key(const std::string& k);
  ExpJson& value(const std::string& s);
  ExpJson& value(const char* s) { return value(std::string(s)); }
  ExpJson& value(double v);
  ExpJson& value(long long v);
  ExpJson& value(unsigned long long v);
  ExpJson& value(int v) { return value((long long)v); }
  ExpJson& value(unsigned v) { return value((unsigned long long)v); }
  ExpJson& value(bool v);
  ExpJson& null();
  // A number with a fixed count of decimals (coordinates, rates).
  ExpJson& fixed(double v, int decimals);
  const std::string& text() const { return out_; }

private:
  void comma();
  std::string out_;
  bool need_comma_ = false;
};

// s as a JSON string literal, quotes included.
std::string exp_json_string(const std::string& s);
