// The sound mixer: click rates, sound-file playback (volume, loops, stops,
// the busy player, the alarm over a note, never past the data) and note
// capture (the header, the limit, the busy recorder), driven through the
// fill callbacks the device threads call.
#include "log_capture.h"
#include "math/inhibit.h"
#include "math/mixer.h"
#include "temp_dir.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr int PERIOD = 2205; // samples the device layer asks for at a time

// Packs v high byte first; for example, 24 becomes the bytes 00 00 00 18.
std::string be32(unsigned v) {
  return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// A Sun audio file: header fields as given, then the samples big-endian,
// then any trailing bytes.
std::string snd_file(const std::vector<short>& samples, unsigned data_size, unsigned rate = 44100,
                     unsigned channels = 1, unsigned encoding = 3, unsigned offset = 24,
                     const std::string& trailing = "") {
  // The Sun header is the magic, data offset, data size, encoding, rate and channel count, 24
  // bytes in all. Encoding 3 is 16-bit linear PCM.
  std::string f = ".snd" + be32(offset) + be32(data_size) + be32(encoding) + be32(rate) + be32(channels);
  // This pads the header with 'x' up to the data offset; an offset of 40 adds 16 filler bytes.
  f.resize(offset, 'x');
  for (short s : samples) {
    // The high byte goes first, so the samples are stored big-endian as the format requires.
    f.push_back((char)((unsigned short)s >> 8));
    f.push_back((char)s);
  }
  return f + trailing;
}

std::string snd_file(const std::vector<short>& samples) {
  // The header counts two bytes per sample, so 3000 samples declare 6000 bytes.
  return snd_file(samples, (unsigned)(2 * samples.size()));
}

// This returns from, from+1, ..., from+n-1. Distinct values make any skipped, repeated or shifted
// sample visible.
std::vector<short> ramp(int n, int from) {
  std::vector<short> v;
  for (int i = 0; i < n; ++i) v.push_back((short)(from + i));
  return v;
}

// The callbacks are plain function pointers with no user data, so their arguments are collected in
// function-local statics. The fixture clears these in SetUp.
struct Progress {
  static std::vector<std::pair<int, int>>& play() {
    static std::vector<std::pair<int, int>> v;
    return v;
  }
  static std::vector<std::pair<int, int>>& rec() {
    static std::vector<std::pair<int, int>> v;
    return v;
  }
  // This records the playback position and data size in bytes, as passed by the mixer for each
  // block.
  static void on_play(int pos, int size, int rate, int) {
    EXPECT_EQ(44100, rate);
    play().push_back({pos, size});
  }
  // This records the bytes recorded so far and the recording limit.
  static void on_rec(int size, int max, int rate, int) {
    EXPECT_EQ(44100, rate);
    rec().push_back({size, max});
  }
};

class Mixer : public ::testing::Test {
protected:
  TempDir dir;
  LogCapture logs{{"AUDIO"}};

  // The recorders are cleared and inhibition is switched off before mixer_init, so nothing carries
  // over from the previous test. mixer_attach(1, 1) gives the mixer its devices; with (0, 0), play
  // and record return -1.
  void SetUp() override {
    Progress::play().clear();
    Progress::rec().clear();
    inhibit.mixer = 0;
    mixer_init(Progress::on_play, Progress::on_rec);
    mixer_attach(1, 1);
  }
  void TearDown() override {
    mixer_shut();
    inhibit.mixer = 0;
  }

  std::string sound(const std::string& name, const std::string& content) {
    write_file(dir.file(name), content);
    return dir.file(name);
  }
  // n samples as the playback thread gets them, period by period.
  std::vector<short> play(int n, std::vector<int>* levels = nullptr) {
    std::vector<short> out;
    std::vector<short> buf(PERIOD);
    while ((int)out.size() < n) {
      int level = mixer_playback_fill_buff(buf.data(), PERIOD, &mixer);
      if (levels) levels->push_back(level);
      out.insert(out.end(), buf.begin(), buf.end());
    }
    out.resize((size_t)n);
    return out;
  }
  // Each block continues where the previous one ended, so consecutive blocks form one ramp of
  // sample values.
  void capture(int blocks, short first) {
    std::vector<short> buf(PERIOD);
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < PERIOD; ++i) buf[i] = (short)(first + b * PERIOD + i);
      mixer_capture_fill_buff(buf.data(), PERIOD, &mixer);
    }
  }
  // This reads the data-size field at bytes 8..11 big-endian, and returns 0 if the file is shorter
  // than a header.
  static unsigned header_size(const std::string& file) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    return file.size() < 24 ? 0 : (unsigned)p[8] << 24 | (unsigned)p[9] << 16 | (unsigned)p[10] << 8 | p[11];
  }
};

// Starts of clicks: the waveform begins with 0 and then its own samples.
std::vector<int> click_starts(const std::vector<short>& s) {
  std::vector<int> at;
  // Four consecutive pulse samples are matched to mark a click start.
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == (short)mixer.pulse[0] && s[i + 1] == (short)mixer.pulse[1] && s[i + 2] == (short)mixer.pulse[2] &&
        s[i + 3] == (short)mixer.pulse[3])
      at.push_back((int)i);
  return at;
}

TEST_F(Mixer, ClickWaveformIsA1500HzToneUnderAHalfSine) {
  int crossings = 0, peak = 0;
  for (int i = 0; i < MIXER_PULSE_MAX; ++i) {
    // Entries from MIXER_PULSE_LEN up to MIXER_PULSE_MAX must stay zero.
    if (i >= MIXER_PULSE_LEN) {
      EXPECT_EQ(0, mixer.pulse[i]) << i;
      continue;
    }
    peak = std::max(peak, std::abs(mixer.pulse[i]));
    // This counts sign changes between neighbouring samples, two per cycle of the tone.
    if (i > 0 && (mixer.pulse[i - 1] < 0) != (mixer.pulse[i] < 0)) ++crossings;
  }
  EXPECT_LE(peak, 32000);
  EXPECT_GT(peak, 25000);
  // 250 samples of 1500 Hz at 44 100 Hz: 8.5 cycles, two crossings each.
  EXPECT_NEAR(2 * 1500.0 * 250 / 44100, crossings, 1.5);
  // The envelope: small at both ends, full in the middle.
  EXPECT_LT(std::abs(mixer.pulse[1]), std::abs(mixer.pulse[125]) + 1);
}

TEST_F(Mixer, ClickRateFollowsTheGeneratorInput) {
  // value -> samples from one click to the next (width + 1), from
  // width = 1000 / log10(value + 1), within 250 ... 2205.
  const struct {
    int value;
    int spacing; // 0: no clicks
  } cases[] = {
      {0, 0},        {-5, 0},        {1, 2206},      {9, 1001},      {99, 501},
      {999, 334},    {9999, 251},    {10000, 251},   {50000, 251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Re-initialising restarts the click phase, so the first click falls on sample 0 in every
    // case.
    mixer_init(Progress::on_play, Progress::on_rec);
    mixer_generator_set_value(c.value);
    std::vector<short> one_second = play(44100);
    std::vector<int> at = click_starts(one_second);
    if (c.spacing == 0) {
      EXPECT_TRUE(at.empty());
      for (short s : one_second) ASSERT_EQ(0, s);
      continue;
    }
    ASSERT_GE(at.size(), 2u);
    EXPECT_EQ(0, at[0]);
    for (size_t i = 1; i < at.size(); ++i) ASSERT_EQ(c.spacing, at[i] - at[i - 1]) << i;
    // The number of clicks is ceil(44100 / spacing); for example, spacing 1001 gives 45.
    EXPECT_EQ((44100 + c.spacing - 1) / c.spacing, (int)at.size());
  }
}

TEST_F(Mixer, GeneratorInputIsClampedOnSet) {
  mixer_generator_set_value(-3);
  EXPECT_EQ(0, mixer_generator_get_value());
  mixer_generator_set_value(12345);
  EXPECT_EQ(10000, mixer_generator_get_value());
  mixer_playback_set_volume(140);
  EXPECT_EQ(100, mixer_playback_get_volume());
  mixer_playback_set_volume(-1);
  EXPECT_EQ(0, mixer_playback_get_volume());
}

TEST_F(Mixer, VolumeScalesClicksAndInhibitionSilencesOnlyClicks) {
  mixer_generator_set_value(9999);
  mixer_playback_set_volume(50);
  std::vector<short> half = play(PERIOD);
  // Samples scale by volume / 100 with integer truncation.
  for (int i = 0; i < MIXER_PULSE_LEN; ++i) ASSERT_EQ(mixer.pulse[i] * 50 / 100, half[i]) << i;

  // There are two independent inhibit sources: mixer_set_inhibited and the shared inhibit.mixer
  // flag. Each must silence the clicks alone.
  for (int source = 0; source < 2; ++source) {
    SCOPED_TRACE(source ? "client" : "stabilisation");
    if (source)
      inhibit.mixer = 1;
    else
      mixer_set_inhibited(1);
    for (short s : play(PERIOD)) ASSERT_EQ(0, s);
    // A file still plays while the clicks are silenced.
    ASSERT_EQ(0, mixer_playback_play(sound("r.au", snd_file(ramp(100, 1))).c_str(), 0, ""));
    std::vector<short> out = play(PERIOD);
    // The ramp's first sample 1 becomes 1*50/100 = 0, and sample 100 becomes 50.
    EXPECT_EQ(1 * 50 / 100, out[0]);
    EXPECT_EQ(100 * 50 / 100, out[99]);
    // Both sources are cleared and the volume is raised so the next iteration starts from audible
    // clicks.
    mixer_set_inhibited(0);
    inhibit.mixer = 0;
    mixer_playback_set_volume(100);
    EXPECT_FALSE(click_starts(play(3 * PERIOD)).empty());
    mixer_playback_set_volume(50);
  }
}

TEST_F(Mixer, PlaysAFileOnceAtItsVolumeThenClicksAgain) {
  std::vector<short> data = ramp(3000, -1500);
  ASSERT_EQ(0, mixer_playback_play(sound("once.au", snd_file(data)).c_str(), 0, "welcome"));
  int play_state, pos, percent;
  mixer_playback_get_stats(&play_state, &pos, &percent);
  // The state is 1 as soon as the play call returns, before any fill.
  EXPECT_EQ(1, play_state);
  std::vector<int> levels;
  std::vector<short> out = play(3 * PERIOD, &levels);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(data[i], out[i]) << i;
  // After the file ends, silence follows, not clicks, since the generator value is 0 after init.
  for (int i = 3000; i < 2 * PERIOD; ++i) ASSERT_EQ(0, out[i]) << i;
  EXPECT_EQ(1, levels[0]);
  mixer_playback_get_stats(&play_state, &pos, &percent);
  EXPECT_EQ(0, play_state);
  // Progress after every block, the last one at the end of the data.
  ASSERT_EQ(2u, Progress::play().size());
  // Progress is in bytes and comes once per block that played file data. 2205 samples give 4410 of
  // 6000, then the end at 6000. The third fill, without data, reports nothing.
  EXPECT_EQ(std::make_pair(2 * PERIOD, 6000), Progress::play()[0]);
  EXPECT_EQ(std::make_pair(6000, 6000), Progress::play()[1]);

  mixer_playback_set_volume(25);
  // The same file plays again now that the first play has finished, this time scaled to 25 %.
  ASSERT_EQ(0, mixer_playback_play(dir.file("once.au").c_str(), 0, ""));
  out = play(PERIOD);
  for (int i = 0; i < PERIOD; ++i) ASSERT_EQ(data[i] * 25 / 100, out[i]) << i;
}

TEST_F(Mixer, PlaybackNeverReadsPastTheData) {
  // A header that counts fewer bytes than follow it (an annotation, a
  // recording cut by its header): only the counted samples play.
  const std::vector<short> data = ramp(1000, 1);
  const std::string junk(4000, '\x55');
  const struct {
    const char* name;
    unsigned size;
    unsigned offset;
    int samples;
  } cases[] = {
      {"exact header", 2000, 24, 1000},
      {"short header", 1200, 24, 600},
      {"odd size", 1201, 24, 600},
      {"later data offset", 2000, 40, 1000},
      {"size to the end", 0xFFFFFFFFu, 24, 1000 + 2000},
      {"size beyond the file", 1000000, 24, 1000 + 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = sound("s.au", snd_file(data, c.size, 44100, 1, 3, c.offset, junk));
    ASSERT_EQ(0, mixer_playback_play(path.c_str(), 0, ""));
    std::vector<short> out = play(3 * PERIOD);
    for (int i = 0; i < std::min(c.samples, 1000); ++i) ASSERT_EQ(data[i], out[i]) << i;
    // The junk bytes 0x55 read as samples of 0x5555.
    for (int i = 1000; i < c.samples; ++i) ASSERT_EQ(0x5555, out[i]) << i;
    for (int i = c.samples; i < 3 * PERIOD; ++i) ASSERT_EQ(0, out[i]) << i;
    // The last progress report puts both position and size at the bytes actually played.
    EXPECT_EQ(2 * c.samples, Progress::play().back().first);
    EXPECT_EQ(2 * c.samples, Progress::play().back().second);
  }
}

TEST_F(Mixer, RefusesFilesItCannotPlay) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"22 050 Hz", snd_file(ramp(10, 0), 20, 22050)},
      {"stereo", snd_file(ramp(10, 0), 20, 44100, 2)},
      {"8-bit", snd_file(ramp(10, 0), 20, 44100, 1, 2)},
      {"not Sun audio", "RIFF" + std::string(40, '\0')},
      {"data offset past the end", snd_file(ramp(10, 0), 20, 44100, 1, 3, 24) .substr(0, 24).replace(4, 4, be32(4096))},
      {"shorter than a header", ".snd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(-1, mixer_playback_play(sound("bad.au", c.content).c_str(), 0, ""));
    EXPECT_TRUE(LogCapture::contains("Mixer invalid header in file!\n") ||
                LogCapture::contains("Error reading file"))
        << LogCapture::all();
    // The clicks go on.
    mixer_generator_set_value(9999);
    EXPECT_FALSE(click_starts(play(PERIOD)).empty());
  }
  EXPECT_EQ(-1, mixer_playback_play(dir.file("missing.au").c_str(), 0, ""));
  EXPECT_TRUE(LogCapture::contains("Could not open file"));
}

TEST_F(Mixer, LoopRepeatsWithoutGapUntilStopped) {
  const std::vector<short> data = ramp(1000, 7);
  // The second argument 1 makes the sound loop.
  ASSERT_EQ(0, mixer_playback_play(sound("loop.au", snd_file(data)).c_str(), 1, MIXER_ID_ALARM));
  std::vector<short> out = play(5 * PERIOD);
  // Index i % 1000 demands that the loop restarts at the first sample with no gap or silence
  // between rounds.
  for (int i = 0; i < 5 * PERIOD; ++i) ASSERT_EQ(data[i % 1000], out[i]) << i;
  mixer_playback_stop(MIXER_ID_ALARM);
  for (short s : play(PERIOD)) ASSERT_EQ(0, s);
  int play_state, pos, percent;
  mixer_playback_get_stats(&play_state, &pos, &percent);
  EXPECT_EQ(0, play_state);
}

TEST_F(Mixer, StopByNameLeavesOtherSounds) {
  const std::vector<short> data = ramp(20000, 1);
  ASSERT_EQ(0, mixer_playback_play(sound("note.au", snd_file(data)).c_str(), 0, MIXER_ID_NOTE));
  play(PERIOD);
  mixer_playback_stop(MIXER_ID_ALARM); // not what plays: ignored
  std::vector<short> out = play(PERIOD);
  // The note continues from where the first period left off.
  EXPECT_EQ(data[PERIOD], out[0]);
  mixer_playback_stop(""); // whatever plays
  for (short s : play(PERIOD)) ASSERT_EQ(0, s);
}

TEST_F(Mixer, BusyPlayerRefusesAnotherSound) {
  const std::vector<short> a = ramp(20000, 1), b = ramp(20000, -20000);
  ASSERT_EQ(0, mixer_playback_play(sound("a.au", snd_file(a)).c_str(), 0, MIXER_ID_NOTE));
  play(PERIOD);
  // The player refuses while busy, whatever the id of the new request.
  EXPECT_EQ(MIXER_BUSY, mixer_playback_play(sound("b.au", snd_file(b)).c_str(), 0, MIXER_ID_NOTE));
  EXPECT_EQ(MIXER_BUSY, mixer_playback_play(dir.file("b.au").c_str(), 0, MIXER_ID_WELCOME));
  std::vector<short> out = play(PERIOD);
  EXPECT_EQ(a[PERIOD], out[0]);
  // Once it has played out, the player is free again.
  mixer_playback_stop("");
  // One fill after the stop lets playback go idle before the next request.
  play(PERIOD);
  EXPECT_EQ(0, mixer_playback_play(dir.file("b.au").c_str(), 0, MIXER_ID_NOTE));
  EXPECT_EQ(b[0], play(PERIOD)[0]);
}

TEST_F(Mixer, AlarmSoundPreemptsANoteAndOutlivesItsStop) {
  const std::vector<short> note = ramp(20000, 1), alarm = ramp(500, -3000);
  ASSERT_EQ(0, mixer_playback_play(sound("note.au", snd_file(note)).c_str(), 0, MIXER_ID_NOTE));
  play(PERIOD);
  // An alarm request succeeds even while a note is playing.
  ASSERT_EQ(0, mixer_playback_play(sound("alarm.au", snd_file(alarm)).c_str(), 1, MIXER_ID_ALARM));
  // Asked again while it sounds: nothing changes.
  EXPECT_EQ(0, mixer_playback_play(dir.file("alarm.au").c_str(), 1, MIXER_ID_ALARM));
  std::vector<short> out = play(2 * PERIOD);
  for (int i = 0; i < 2 * PERIOD; ++i) ASSERT_EQ(alarm[i % 500], out[i]) << i;
  char id[32];
  mixer_playback_get_id(id, sizeof id);
  EXPECT_STREQ(MIXER_ID_ALARM, id);
  // Stopping by the note's id does not touch the alarm. The alarm continues at position 4410 % 500
  // = 410.
  mixer_playback_stop(MIXER_ID_NOTE);
  EXPECT_EQ(alarm[(2 * PERIOD) % 500], play(PERIOD)[0]);
  // A note asked for while the alarm sounds is refused.
  EXPECT_EQ(MIXER_BUSY, mixer_playback_play(dir.file("note.au").c_str(), 0, MIXER_ID_NOTE));
}

TEST_F(Mixer, NothingPlaysOrRecordsWithoutADevice) {
  mixer_attach(0, 0);
  std::string path = sound("a.au", snd_file(ramp(10, 1)));
  EXPECT_EQ(-1, mixer_playback_play(path.c_str(), 0, ""));
  EXPECT_EQ(-1, mixer_capture_record(dir.file("n.au").c_str(), 1000));
  int play_state, pos, percent;
  mixer_playback_get_stats(&play_state, &pos, &percent);
  EXPECT_EQ(0, play_state);
}

TEST_F(Mixer, RecordedNoteHeaderCountsEveryBlock) {
  const std::string path = dir.file("note_3.au");
  // The limit is set to MIXER_NOTE_MAX_BYTES, far above four blocks, so only stop ends this
  // recording.
  ASSERT_EQ(0, mixer_capture_record(path.c_str(), MIXER_NOTE_MAX_BYTES));
  for (int k = 1; k <= 4; ++k) {
    // Block k starts at (k - 1) * PERIOD, so the four blocks form the continuous ramp 0..8819.
    capture(1, (short)((k - 1) * PERIOD));
    std::string f = read_file(path);
    // After each block, the file grows by 4410 bytes and the header's size field already counts
    // them. An interrupted recording is therefore still readable.
    ASSERT_EQ(24u + 2u * PERIOD * k, f.size());
    EXPECT_EQ(2u * PERIOD * k, header_size(f)) << "after block " << k;
  }
  mixer_capture_stop();
  capture(1, 0); // the next block ends the recording and is not kept
  int rec, size, percent;
  mixer_capture_get_stats(&rec, &size, &percent);
  EXPECT_EQ(0, rec);
  // Waiting must succeed, since the writer is already idle after the stop.
  EXPECT_EQ(0, mixer_capture_wait_idle(0));
  std::string f = read_file(path);
  ASSERT_EQ(24u + 2u * 4 * PERIOD, f.size());
  EXPECT_EQ(2u * 4 * PERIOD, header_size(f));
  EXPECT_EQ(0, f.compare(0, 4, ".snd"));
  // Samples big-endian, in order.
  for (int i = 0; i < 4 * PERIOD; ++i) {
    // This rebuilds each sample from its big-endian byte pair.
    short s = (short)((unsigned char)f[24 + 2 * i] << 8 | (unsigned char)f[25 + 2 * i]);
    ASSERT_EQ((short)i, s) << i;
  }
  // The note plays back as recorded.
  ASSERT_EQ(0, mixer_playback_play(path.c_str(), 0, MIXER_ID_NOTE));
  // Sample index 2205 of the note holds the value 2205.
  EXPECT_EQ((short)PERIOD, play(2 * PERIOD)[PERIOD]);
  ASSERT_EQ(4u, Progress::rec().size());
  // Four reports come, one per kept block, and the last shows 4 * 4410 = 17640 bytes of the limit.
  EXPECT_EQ(std::make_pair(4 * 2 * PERIOD, MIXER_NOTE_MAX_BYTES), Progress::rec().back());
}

TEST_F(Mixer, RecordingEndsAtItsLimitExactly) {
  const std::string path = dir.file("note_4.au");
  // The limit is 2 * (4410 + 100) = 9020 bytes. Blocks 1 and 2 give 8820 bytes, and block 3
  // contributes only 200 bytes before the recording stops.
  const int max = 2 * (2 * PERIOD + 100); // two blocks and a bit
  ASSERT_EQ(0, mixer_capture_record(path.c_str(), max));
  capture(5, 0);
  int rec, size, percent;
  mixer_capture_get_stats(&rec, &size, &percent);
  EXPECT_EQ(0, rec);
  std::string f = read_file(path);
  EXPECT_EQ(24u + (unsigned)max, f.size());
  EXPECT_EQ((unsigned)max, header_size(f));
  // Three reports come, and blocks 4 and 5 arrive after the end and change nothing.
  ASSERT_EQ(3u, Progress::rec().size());
  EXPECT_EQ(std::make_pair(max, max), Progress::rec().back());
}

TEST_F(Mixer, BusyRecorderRefusesASecondRecording) {
  ASSERT_EQ(0, mixer_capture_record(dir.file("note_1.au").c_str(), MIXER_NOTE_MAX_BYTES));
  capture(1, 0);
  EXPECT_EQ(MIXER_BUSY, mixer_capture_record(dir.file("note_2.au").c_str(), MIXER_NOTE_MAX_BYTES));
  // A refused recording must not create its file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("note_2.au")));
  capture(1, 0);
  // The second block went to the first recording, which now counts 2 * 4410 = 8820 bytes.
  EXPECT_EQ(2u * 2 * PERIOD, header_size(read_file(dir.file("note_1.au"))));
  int rec, size, percent;
  mixer_capture_get_stats(&rec, &size, &percent);
  EXPECT_EQ(1, rec);
  EXPECT_EQ(2 * 2 * PERIOD, size);
  // The percentage is integer arithmetic on bytes recorded against the limit.
  EXPECT_EQ(2 * 2 * PERIOD * 100 / MIXER_NOTE_MAX_BYTES, percent);
  // An unwritable place is an error, and the recorder stays free.
  mixer_capture_stop();
  // One more block after the stop ends the recording and frees the recorder.
  capture(1, 0);
  // A path in a missing directory cannot be created, so the call fails and logs.
  EXPECT_EQ(-1, mixer_capture_record(dir.file("no/such/dir/n.au").c_str(), 1000));
  EXPECT_TRUE(LogCapture::contains("Could not create file"));
  EXPECT_EQ(0, mixer_capture_record(dir.file("note_5.au").c_str(), 1000));
}

} // namespace
