// A real corvid for tests and benchmarks: started in the foreground in a
// sandbox root of its own on free ports, killed with the process that
// started it, stopped in order at the end, and checked for sanitizer
// reports.
#pragma once

#include "temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace link_test {

using namespace std::chrono;

// What the PC instrument's root holds besides its files: stand-ins for the
// Wi-Fi and Bluetooth adapters' presence files, and the directories of the
// three partitions, which stand for their mounts in a sandbox root.
inline void lay_out_pc_stand_ins(const TempDir& root) {
  write_file(root.file("sys/class/ieee80211/phy0/name"), "phy0\n");
  write_file(root.file("sys/class/bluetooth/hci0/name"), "hci0\n");
  for (const char* d : {"opt/cfg", "opt/aux", "opt/data"}) std::filesystem::create_directories(root.file(d));
}

class Corvid {
public:
  // The exit status of a daemon that a sanitizer stopped: the options below
  // make the first report end the daemon with it.
  static constexpr int SANITIZER_EXIT = 86;

  TempDir root;
  std::string out_file = root.path() + ".out"; // standard output and error
  pid_t pid = -1;
  int port = 0;

  Corvid() = default;
  Corvid(const Corvid&) = delete;
  Corvid& operator=(const Corvid&) = delete;
  ~Corvid() {
    stop();
    unlink(out_file.c_str());
  }

  // -n -r ROOT -p 0 -u 0 EXTRA...: in the foreground, in the sandbox root,
  // on free ports; options in extra override these.
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-n", "-r", root.path(), "-p", "0", "-u", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Runs corvid with args(extra); true once it listens on TCP, its port in
  // `port`.
  bool start(const std::vector<std::string>& extra = {}) {
    spawn(args(extra));
    return wait_for_port();
  }

  // Runs corvid with exactly these arguments and returns at once.
  // block_term: SIGTERM stays blocked in the daemon until it unblocks it
  // itself, so a SIGTERM sent right away arrives during start-up.
  // output_fd: where standard output and error go instead of out_file (a
  // pipe the test reads, say).
  void spawn(const std::vector<std::string>& args, bool block_term = false, int output_fd = -1) {
    if (pid > 0) stop();
    port = 0;
    checked_ = false;
    // Everything the child needs is built here: after fork only calls that
    // are safe in a multi-threaded parent's child.
    std::vector<std::string> arg_text = {CORVID_BIN};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = sanitizer_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before fork, so the child holds the mask from its first moment.
    if (block_term) pthread_sigmask(SIG_BLOCK, &term, &old);
    // The output file is emptied here, not in the child: a wait that read
    // it before the child had run would find the last run's port line.
    int own_fd = -1;
    if (output_fd < 0) {
      own_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(own_fd, 0) << out_file << ": " << strerror(errno);
    }
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // A test that aborts (a failed sanitizer check, a crash) takes its
      // daemon with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = output_fd >= 0 ? output_fd : own_fd;
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (block_term) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (own_fd >= 0) close(own_fd);
    EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
  }

  // Waits for "TCP server listening on port N"; false when the daemon ends
  // or says nothing of the kind within the limit.
  bool wait_for_port(milliseconds limit = milliseconds(5000)) {
    const std::string key = "TCP server listening on port ";
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      std::string out = output();
      size_t at = out.find(key);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port = atoi(out.c_str() + at + key.size());
        return port > 0;
      }
      if (ended()) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::string output() const { return read_file(out_file); }
  std::string errors() const { return read_file(root.file("errors")); }
  bool wait_for_output(const std::string& text, milliseconds limit = milliseconds(4000)) const {
    return wait_for_text([&] { return output(); }, text, limit);
  }
  bool wait_for_error(const std::string& text, milliseconds limit = milliseconds(2000)) const {
    return wait_for_text([&] { return errors(); }, text, limit);
  }

  // Exit status (128 + signal for a signal), or -1 when still running
  // after limit. A sanitizer report fails the test.
  int wait_exit(milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
      if (ended()) return status_;
      if (steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // SIGTERM and the orderly stop; SIGKILL when that takes too long. The
  // exit status, or -1 when the daemon had to be killed.
  int stop() {
    if (pid <= 0) return checked_ ? status_ : -1;
    kill(pid, SIGTERM);
    int st = wait_exit(milliseconds(10000));
    if (st >= 0) return st;
    fprintf(stderr, "corvid %d did not stop in 10 s: killed\n", (int)pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  // The daemon's open descriptors, or -1.
  int open_descriptors() const {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = pid > 0 ? opendir(dir.c_str()) : nullptr;
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  // What a sanitizer reported in the daemon's output ("" when nothing).
  std::string sanitizer_report() const {
    std::string out = output();
    for (const char* mark : {"ThreadSanitizer:", "AddressSanitizer:", "LeakSanitizer:",
                             "UndefinedBehaviorSanitizer:", " runtime error: "}) {
      size_t at = out.find(mark);
      if (at == std::string::npos) continue;
      size_t from = out.rfind('\n', at);
      return out.substr(from == std::string::npos ? 0 : from + 1, 4000);
    }
    return "";
  }

private:
  int status_ = -1;
  bool checked_ = false;

  // Reaps the daemon when it has ended, and checks it once.
  bool ended() {
    if (pid <= 0) return true;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    pid = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    check();
    return true;
  }

  void check() {
    if (checked_) return;
    checked_ = true;
    std::string report = sanitizer_report();
    if (status_ == SANITIZER_EXIT || !report.empty())
      ADD_FAILURE() << "corvid ended with status " << status_ << " on a sanitizer report:\n"
                    << (report.empty() ? output() : report);
  }

  // This process's environment, with options that make a sanitizer in the
  // daemon stop it at its first report with SANITIZER_EXIT (after what the
  // environment already sets, so these win).
  static std::vector<std::string> sanitizer_environment() {
    const std::string exit_code = "exitcode=" + std::to_string(SANITIZER_EXIT);
    const std::string halt = "halt_on_error=1:" + exit_code;
    // LeakSanitizer reports when the daemon ends; it knows no halt_on_error.
    const std::pair<const char*, std::string> names[] = {
        {"TSAN_OPTIONS", halt}, {"ASAN_OPTIONS", halt}, {"UBSAN_OPTIONS", halt}, {"LSAN_OPTIONS", exit_code}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      bool ours_too = false;
      for (const auto& name : names) {
        size_t len = strlen(name.first);
        ours_too = ours_too || (strncmp(*e, name.first, len) == 0 && (*e)[len] == '=');
      }
      if (!ours_too) env.emplace_back(*e);
    }
    for (const auto& [n, ours] : names) {
      const char* had = getenv(n);
      env.push_back(std::string(n) + "=" + (had && *had ? std::string(had) + ":" + ours : ours));
    }
    return env;
  }

  template <typename Read>
  static bool wait_for_text(Read read, const std::string& text, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
      if (read().find(text) != std::string::npos) return true;
      if (steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
};

} // namespace link_test
