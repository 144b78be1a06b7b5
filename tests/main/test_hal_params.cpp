// The hal file overrides the built-in hal values it names.
#include "etc/params.h"
#include "temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The hal file mixes a quoted value, an indented unquoted one with no spaces around the equals
// sign, and a key that no field has. Each known key must take effect, and the unknown one is
// passed over.
TEST(HalFile, OverridesWhatItNamesAndIsNeverWritten) {
  TempDir dir;
  write_file(dir.file("hal"), "sim_spect_path = \"/opt/sim/s.txt\";\n"
                              "  sim_total_alarm_path=/opt/sim/a.txt;\n"
                              "gpp_emulator = \"/opt/sim/e.txt\";\n"
                              "low_batt_thrsh = 5;\n"
                              "no_such_key = 1;\n");
  params_t p;
  params_init(&p);
  params_load(&p, dir.file("secret").c_str(), dir.file("public").c_str(), dir.file("hal").c_str(),
              dir.file("public_default").c_str());
  EXPECT_STREQ("/opt/sim/s.txt", p.hal.sim_spect_path);
  EXPECT_STREQ("/opt/sim/a.txt", p.hal.sim_total_alarm_path);
  EXPECT_STREQ("/opt/sim/e.txt", p.hal.gpp_emulator);
  EXPECT_EQ(5, p.hal.low_batt_thrsh);
  EXPECT_STREQ("/opt/data/data.dbf", p.hal.db_path) << "not named: built in";
  EXPECT_STREQ("", p.hal.sim_total_path);
  // The file is captured before a save with every flag set, so any rewrite of it, even with equal
  // values, shows as a difference.
  std::string before = read_file(dir.file("hal"));
  params_save(&p, dir.file("secret").c_str(), dir.file("public").c_str(), dir.file("hal").c_str(),
              dir.file("public_default").c_str(), PARAMS_SAVE_PUBLIC | PARAMS_SAVE_SECRET | PARAMS_SAVE_DEFAULT);
  EXPECT_EQ(before, read_file(dir.file("hal")));

  // A second, empty directory checks the other side: with no hal file the built-in empty path
  // stays and no hal file is created.
  TempDir empty;
  params_t q;
  params_init(&q);
  params_load(&q, empty.file("secret").c_str(), empty.file("public").c_str(), empty.file("hal").c_str(),
              empty.file("public_default").c_str());
  EXPECT_STREQ("", q.hal.sim_spect_path);
  EXPECT_FALSE(std::filesystem::exists(empty.file("hal"))) << "a missing hal file is not created";
}

} // namespace
