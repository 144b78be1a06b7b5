// tq70_sndgen: the sounds it writes are ones the mixer plays, and the alarm
// sound loops without a jump at its seam.
#include "math/mixer.h"
#include "temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Sndgen, WritesPlayableWelcomeAndSeamlessAlarmSounds) {
  TempDir dir;
  std::string cmd = std::string(TQ70_SNDGEN_BIN) + " " + dir.path() + "/data > /dev/null";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  mixer_init(nullptr, nullptr);
  mixer_attach(1, 0);
  for (const char* name : {"welcome.au", "alarm.au"}) {
    SCOPED_TRACE(name);
    std::string path = dir.path() + "/data/" + name;
    ASSERT_EQ(0, mixer_playback_play(path.c_str(), 0, name));
    std::vector<short> buf(2205);
    int peak = 0;
    for (int period = 0; period < 20; ++period) {
      mixer_playback_fill_buff(buf.data(), (int)buf.size(), &mixer);
      for (short s : buf) peak = std::max(peak, std::abs((int)s));
    }
    EXPECT_GT(peak, 8000) << "audible";
    EXPECT_LT(peak, 32767) << "not clipped";
    int play, pos, percent;
    mixer_playback_get_stats(&play, &pos, &percent);
    EXPECT_EQ(0, play) << "played out within a second";
  }
  // The loop's last and first samples are both at the zero crossing.
  std::string f = read_file(dir.path() + "/data/alarm.au");
  ASSERT_GT(f.size(), 28u);
  auto sample = [&](size_t at) { return (short)((unsigned char)f[at] << 8 | (unsigned char)f[at + 1]); };
  EXPECT_LT(std::abs((int)sample(24)), 200);
  EXPECT_LT(std::abs((int)sample(f.size() - 2)), 200);
  mixer_shut();
}

} // namespace
