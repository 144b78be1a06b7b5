// Collects what the daemon logs, from any thread, instead of printing it.
#pragma once

#include "log/log.h"

#include <mutex>
#include <string>

class LogCapture {
public:
  // Registers the given levels shown, errors shown, all redirected here.
  void start(std::initializer_list<const char*> levels) {
    log_close();
    clear();
    for (const char* l : levels) log_addlevel(l, 0, 1, 0, 0, "");
    log_seterror(0, 1, 0, 0, "");
    log_redirect(collect);
  }
  void stop() {
    log_redirect(nullptr);
    log_close();
  }
  static bool contains(const std::string& s) {
    std::lock_guard<std::mutex> g(lock());
    return text().find(s) != std::string::npos;
  }
  static std::string all() {
    std::lock_guard<std::mutex> g(lock());
    return text();
  }
  static void clear() {
    std::lock_guard<std::mutex> g(lock());
    text().clear();
  }

private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static int collect(const char*, int, const char* msg) {
    std::lock_guard<std::mutex> g(lock());
    text() += msg;
    return 1;
  }
};
