// A strict JSON syntax check for the tests of what the tools write: one
// value, strings with valid escapes, numbers as JSON has them (no NaN, no
// leading zeros), nothing after the value but white space.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

// Recursive-descent checker that only accepts or rejects. check builds one instance over a
// borrowed reference to the text, and value() moves p_ through it. On failure, p_ is where the
// error message points, and nothing is built from the text.
class JsonCheck {
public:
  // "" when text is one JSON value, else where and what is wrong.
  static std::string check(const std::string& text) {
    JsonCheck c(text);
    c.ws();
    if (!c.value()) return c.error();
    c.ws();
    if (c.p_ != c.t_.size()) return "text after the value at " + std::to_string(c.p_);
    return "";
  }

private:
  explicit JsonCheck(const std::string& t) : t_(t) {}
  std::string error() const { return "invalid JSON at " + std::to_string(p_) + ": '" + t_.substr(p_, 20) + "'"; }
  bool eof() const { return p_ >= t_.size(); }
  char peek() const { return eof() ? 0 : t_[p_]; }
  void ws() {
    while (!eof() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++p_;
  }
  bool lit(const char* w) {
    std::string s(w);
    if (t_.compare(p_, s.size(), s) != 0) return false;
    p_ += s.size();
    return true;
  }
  // Called with p_ on the opening quote; on true, p_ is past the closing quote. A raw byte below
  // 0x20, an unknown escape or a missing closing quote makes it fail.
  bool string() {
    if (peek() != '"') return false;
    ++p_;
    while (!eof()) {
      unsigned char c = (unsigned char)t_[p_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      // strchr also matches the terminating NUL, so e == 0 is tested on its own: otherwise a
      // backslash at the very end of the text would pass as an escape.
      if (c == '\\') {
        char e = peek();
        ++p_;
        if (e == 'u') {
          for (int k = 0; k < 4; ++k)
            if (!isxdigit((unsigned char)peek())) return false;
            else ++p_;
        } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
          return false;
        }
      }
    }
    return false;
  }
  // Reads the longest number prefix and leaves the rest to the caller. In "01" it stops after the
  // 0 and returns true; the 1 then fails as text after the value or as a missing comma, which is
  // how leading zeros are refused. A lone "-" fails because no digit follows.
  bool number() {
    size_t start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') ++p_;
    else if (isdigit((unsigned char)peek())) while (isdigit((unsigned char)peek())) ++p_;
    else return false;
    if (peek() == '.') {
      ++p_;
      if (!isdigit((unsigned char)peek())) return false;
      while (isdigit((unsigned char)peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!isdigit((unsigned char)peek())) return false;
      while (isdigit((unsigned char)peek())) ++p_;
    }
    return p_ > start;
  }
  // Dispatches on the first byte. Anything that is not a container, string or literal goes to
  // number(), so "NaN", and the ] after a trailing comma as in "[1,]", fail there.
  bool value() {
    ws();
    char c = peek();
    if (c == '{') {
      ++p_;
      ws();
      if (peek() == '}') return ++p_, true;
      for (;;) {
        ws();
        if (!string()) return false;
        ws();
        if (peek() != ':') return false;
        ++p_;
        if (!value()) return false;
        ws();
        if (peek() == '}') return ++p_, true;
        if (peek() != ',') return false;
        ++p_;
      }
    }
    if (c == '[') {
      ++p_;
      ws();
      if (peek() == ']') return ++p_, true;
      for (;;) {
        if (!value()) return false;
        ws();
        if (peek() == ']') return ++p_, true;
        if (peek() != ',') return false;
        ++p_;
      }
    }
    if (c == '"') return string();
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    return number();
  }
  const std::string& t_;
  size_t p_ = 0;
};
