// corvid in a sandbox root measuring from the data simulator, as the client
// library's tests use it: a stored spectrum with a slope and one peak, count
// files, and the data partition so that the store opens.
#pragma once

#include "comm/link_harness.h"

#include <filesystem>
#include <sstream>

namespace client_test {

// The stored spectrum: 500 s; its counts per channel.
inline std::vector<int> stored_spectrum() {
  std::vector<int> s(1024, 0);
  for (int i = 10; i < 1024; ++i) s[i] = 4000 - 3 * i + (std::abs(i - 220) < 12 ? 6000 : 0);
  return s;
}

inline void lay_out_simulator(const TempDir& root) {
  std::ostringstream s;
  s << 490000000L << "\n" << 500000000L << "\n";
  for (int c : stored_spectrum()) s << c << "\n";
  write_file(root.file("opt/sim/spect.txt"), s.str());
  write_file(root.file("opt/sim/gamma.txt"), "1001 1002 1003 1004 1005 1006 1007");
  write_file(root.file("opt/sim/neutron.txt"), "1 0 2");
  write_file(root.file("opt/cfg/hal"), "sim_spect_path = \"/opt/sim/spect.txt\";\n"
                                       "sim_total_path = \"/opt/sim/gamma.txt\";\n"
                                       "sim_neutron_path = \"/opt/sim/neutron.txt\";\n");
  std::filesystem::create_directories(root.file("opt/data"));
}

} // namespace client_test
