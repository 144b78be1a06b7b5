// corvid in a sandbox root measuring from the data simulator, as the client
// library's tests use it: the stored spectrum with a slope and one peak,
// count files, and the data partition so that the store opens.
#pragma once

#include "corvid_daemon.h"
#include "link_client.h"
#include "simulator.h"

#include <filesystem>

namespace client_test {

inline void lay_out_simulator(const TempDir& root) {
  sim_test::lay_out_simulator(root, sim_test::stored_files());
  std::filesystem::create_directories(root.file("opt/data"));
}

} // namespace client_test
