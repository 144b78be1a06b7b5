// Runs tq70ctl as a person or a script does, against a real corvid on the
// simulator: the outcome of one run, and the fixture with its daemon.
#pragma once

#include "rlk_comm/client_corvid.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace link_test;

// code stays -1 until a run sets it.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs tq70ctl with args; sig (when non-zero) is sent after sig_after.
inline Outcome ctl(std::vector<std::string> args, int sig = 0, milliseconds sig_after = milliseconds(0)) {
  // The temp dir holds the child's output and error files, and it outlives the child because they
  // are read only after waitpid.
  TempDir tmp;
  std::string out = tmp.file("out"), err = tmp.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    args.insert(args.begin(), TQ70CTL_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit after a failed execv keeps the child from running the copied TempDir's destructor; 127
    // is the usual code for a program that could not run.
    _exit(127);
  }
  if (sig) {
    std::this_thread::sleep_for(sig_after);
    kill(pid, sig);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Outcome r;
  // As in shells, a run killed by a signal reports 128 + the signal's number.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list; names are returned sorted, without "."
  // and "..".
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline int count_lines(const std::string& s, const std::string& with) {
  int n = 0;
  size_t at = 0;
  while ((at = s.find(with, at)) != std::string::npos) ++n, at += with.size();
  return n;
}

class Ctl : public ::testing::Test {
protected:
  Corvid d;
  std::string port;
  void SetUp() override {
    // Each test lays out the simulator files and starts its own corvid, whose port every run then
    // passes.
    client_test::lay_out_simulator(d.root);
    ASSERT_TRUE(d.start()) << d.output();
    port = std::to_string(d.port);
  }
  Outcome run(std::vector<std::string> args) {
    // --port and the daemon's port are put ahead of the caller's arguments.
    args.insert(args.begin(), {"--port", port});
    return ctl(args);
  }
};

} // namespace
