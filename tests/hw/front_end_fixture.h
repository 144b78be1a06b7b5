// A sandbox root with the front end's files and the emulator behind the
// device seam, for tests that drive the real register interface and
// acquisition task.
#pragma once

#include "etc/sysroot.h"
#include "hw/gpp_emul.h"
#include "hw/gpp_files.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

inline std::string numbers(int n, int value) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) s << value + i << "\n";
  return s.str();
}

class FrontEndTest : public ::testing::Test {
public:
  TempDir root;
  gpp_emul_cfg_t cfg;
  LogCapture logs;

  void SetUp() override {
    ASSERT_EQ(0, sysroot_set(root.path().c_str()));
    gpp_emul_default_cfg(&cfg);
    cfg.speed = 20; // one emulated second in 50 ms
    // A spectrum with a slope, so a shifted or reversed read-out shows.
    for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) cfg.spectrum[i] = 2000 + 20 * i;
    cfg.spectrum_seconds = 100;
    write_bitstream("6slx75lcsg484");
    write_file(path(GPP_COEFFS_FILE), numbers(80, -40));
    write_file(path(GPP_FLT_PARAMS_FILE), numbers(6, 1) + "32768\n16\n");
    logs.start({"GPPCOMM", "FPGA_CFG", "SIM_DATA", "HW"});
  }
  void TearDown() override {
    gpp_emul_stop();
    logs.stop();
    sysroot_set("/");
  }
  std::string path(const char* abs) const { return root.path() + abs; }
  void write_bitstream(const char* part, int payload = 3000) {
    std::filesystem::create_directories(std::filesystem::path(path(GPP_BITSTREAM_FILE)).parent_path());
    ASSERT_EQ(0, gpp_emul_write_bitstream(path(GPP_BITSTREAM_FILE).c_str(), part, payload));
  }
  // Stored spectrum total in counts per second.
  double stored_rate() const {
    double sum = 0;
    for (int c : cfg.spectrum) sum += c;
    return sum / cfg.spectrum_seconds;
  }
  static bool wait_for(const std::function<bool()>& pred, double seconds = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
};
