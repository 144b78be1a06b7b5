// The PC instrument's data simulator in a sandbox root: the hal file that
// the main job uses too (scripts/pc.hal, copied as it is) and the spectrum
// and count files it names, with contents the test chooses.
#pragma once

#include "corvid_daemon.h"
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace sim_test {

// A simulator spectrum file: live and clock time in microseconds, then the
// counts per channel.
inline std::string spectrum_file(long long live_us, long long clock_us, const std::vector<int>& counts) {
  std::ostringstream s;
  s << live_us << "\n" << clock_us << "\n";
  for (int c : counts) s << c << "\n";
  return s.str();
}

struct SimFiles {
  std::string spectrum;      // as spectrum_file() writes it
  std::string gamma;         // gamma counts of one second each, replayed in turn
  std::string neutron;       // neutron counts, likewise
  std::string gamma_alarm;   // replayed once on the alarm command; empty: none
  std::string neutron_alarm; // likewise
};

// 500 s stored: a slope and one peak at channel 220.
constexpr double STORED_SECONDS = 500;
inline std::vector<int> stored_spectrum() {
  std::vector<int> s(1024, 0);
  for (int i = 10; i < 1024; ++i) s[i] = 4000 - 3 * i + (std::abs(i - 220) < 12 ? 6000 : 0);
  return s;
}

// The stored spectrum (98 % live), seven gamma counts 1001 to 1007 and three
// neutron counts.
inline SimFiles stored_files() {
  return {spectrum_file((long long)(STORED_SECONDS * 0.98e6), (long long)(STORED_SECONDS * 1e6),
                        stored_spectrum()),
          "1001 1002 1003 1004 1005 1006 1007", "1 0 2", "", ""};
}

// The PC instrument's hal file.
inline std::string pc_hal() {
  std::string text = read_file(TQ70_PC_HAL);
  EXPECT_FALSE(text.empty()) << "cannot read " << TQ70_PC_HAL;
  return text;
}

// The file the PC hal file names for key ("" when none).
inline std::string pc_hal_path(const std::string& key) {
  std::istringstream in(pc_hal());
  std::string line;
  while (std::getline(in, line)) {
    size_t k = line.find_first_not_of(" \t");
    if (k == std::string::npos || line.compare(k, key.size(), key) != 0) continue;
    size_t eq = line.find('=', k + key.size());
    if (eq == std::string::npos || line.find_first_not_of(" \t", k + key.size()) != eq) continue;
    size_t from = line.find_first_not_of(" \t\"", eq + 1);
    size_t to = line.find_first_of("\";", from);
    if (from == std::string::npos) return "";
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  return "";
}

// Lays out the PC instrument in ROOT as the main job does: the PC hal file
// as ROOT/opt/cfg/hal (its emulated board included), the stand-ins of
// link_test::lay_out_pc_stand_ins, and each file given where the hal file
// names it.
inline void lay_out_simulator(const TempDir& root, const SimFiles& files) {
  write_file(root.file("opt/cfg/hal"), pc_hal());
  link_test::lay_out_pc_stand_ins(root);
  const std::pair<const char*, const std::string*> named[] = {
      {"sim_spect_path", &files.spectrum},           {"sim_total_path", &files.gamma},
      {"sim_neutron_path", &files.neutron},          {"sim_total_alarm_path", &files.gamma_alarm},
      {"sim_neutron_alarm_path", &files.neutron_alarm}};
  for (const auto& [key, text] : named) {
    if (text->empty()) continue;
    std::string path = pc_hal_path(key);
    EXPECT_FALSE(path.empty()) << TQ70_PC_HAL << " names no " << key;
    if (!path.empty()) write_file(root.path() + path, *text);
  }
}

} // namespace sim_test
