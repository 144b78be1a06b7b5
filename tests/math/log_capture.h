// Captures what the analysis logs on its trace levels, so that tests can
// check the reasons it gives.
#pragma once

#include "log/log.h"

#include <set>
#include <string>
#include <vector>

// While an instance lives, log lines that are not errors are gathered into lines as "level|text",
// with the given levels switched on. current() holds one pointer, so only the newest capture
// receives lines.
class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> levels) : levels_(std::move(levels)) {
    static std::set<std::string> registered; // the level table only grows
    current() = this;
    for (const std::string& l : levels_) {
      if (registered.insert(l).second) log_addlevel(l.c_str(), 0, 1, 0, 0, "");
      log_setlevel(l.c_str(), 1);
    }
    log_redirect(&LogCapture::collect);
  }
  // Switches the levels off and removes the redirect; after that, logging no longer reaches any
  // capture.
  ~LogCapture() {
    for (const std::string& l : levels_) log_setlevel(l.c_str(), 0);
    log_redirect(nullptr);
    current() = nullptr;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  std::vector<std::string> lines;

private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  // Lines that arrive while no capture is current are dropped.
  static int collect(const char* level, int is_error, const char* text) {
    if (current() && !is_error) current()->lines.push_back(std::string(level) + "|" + text);
    return 1;
  }
  std::vector<std::string> levels_;
};
