// What the code under test logs, from any thread, taken instead of printed:
// the levels a capture names (added to the level table when missing, shown
// while it runs) and the error channel. One capture runs at a time (the log
// has one redirection), so what it took is reachable without the object.
#pragma once

#include "log/log.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LogCapture {
public:
  struct Line {
    std::string level; // "ERROR" for the error channel
    std::string text;
  };

  LogCapture() = default;
  explicit LogCapture(const std::vector<std::string>& levels) { start(levels); }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Forgets what was taken and takes what the levels and the error channel
  // log from now on.
  void start(const std::vector<std::string>& levels) {
    stop();
    clear();
    levels_ = levels;
    for (const std::string& l : levels_)
      if (log_setlevel(l.c_str(), 1) != 0) log_addlevel(l.c_str(), 0, 1, 0, 0, "");
    log_seterror(0, 1, 0, 0, "");
    log_redirect(take);
    running_ = true;
  }
  // Hides the levels again and ends the redirection.
  void stop() {
    if (!running_) return;
    log_redirect(nullptr);
    for (const std::string& l : levels_) log_setlevel(l.c_str(), 0);
    running_ = false;
  }

  // Everything taken, in order.
  static std::string all() {
    std::lock_guard<std::mutex> g(lock());
    std::string out;
    for (const Line& l : taken()) out += l.text;
    return out;
  }
  static bool contains(const std::string& text) { return all().find(text) != std::string::npos; }
  // Whether text is taken within limit (from another thread).
  static bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (contains(text)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Lines (calls of the log) that hold text.
  static int count(const std::string& text) {
    std::lock_guard<std::mutex> g(lock());
    int n = 0;
    for (const Line& l : taken()) n += l.text.find(text) != std::string::npos;
    return n;
  }
  static std::vector<Line> lines() {
    std::lock_guard<std::mutex> g(lock());
    return taken();
  }
  static void clear() {
    std::lock_guard<std::mutex> g(lock());
    taken().clear();
  }

private:
  std::vector<std::string> levels_;
  bool running_ = false;

  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& taken() {
    static std::vector<Line> t;
    return t;
  }
  static int take(const char* level, int is_error, const char* text) {
    std::lock_guard<std::mutex> g(lock());
    taken().push_back({is_error ? "ERROR" : level, text});
    return 1;
  }
};
