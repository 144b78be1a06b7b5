// The emulated board in this process: a sandbox root, the PC instrument's
// board directory in it, and the hardware supervisor opened on it without
// its threads, so a test runs its passes one by one.
#pragma once

#include "etc/params.h"
#include "etc/sysroot.h"
#include "hw/hw.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

struct BoardFixture : ::testing::Test {
  TempDir root;
  static std::vector<int>& light_events() {
    static std::vector<int> v;
    return v;
  }
  static int& power_offs() {
    static int n = 0;
    return n;
  }

  void SetUp() override {
    light_events().clear();
    power_offs() = 0;
    ASSERT_EQ(0, sysroot_set(root.path().c_str()));
    params_init(&params);
    snprintf(params.hal.board_emulator, sizeof params.hal.board_emulator, "/opt/board");
    snprintf(params.hal.uinput_path, sizeof params.hal.uinput_path, "/opt/board/keys");
    params_publish();
    hw_callbacks_t cb = {};
    cb.light = [](int mono, int) { light_events().push_back(mono); };
    cb.power_off = [](int) { power_offs()++; };
    ASSERT_EQ(0, hw_open(&hw, &cb));
    ASSERT_EQ(1, hw.emulated);
  }
  void TearDown() override {
    hw_shut(&hw);
    sysroot_set("/");
    params_init(&params);
  }

  std::string board(const std::string& name) const { return root.file("opt/board/" + name); }
  void set(const std::string& name, const std::string& text) const { write_file(board(name), text); }
  hw_readings_t poll() {
    hw_process(&hw);
    hw_readings_t r;
    hw_get(&hw, &r);
    return r;
  }
};
