// link_replay_root DIR: lays the replay's fixed root into DIR, for
// recording a session against a corvid started on it.
#include "replay_root.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: link_replay_root DIR\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  std::string error;
  if (replay_root_prepare(argv[1], &error) != 0) {
    fprintf(stderr, "link_replay_root: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
