// Sound in a running daemon on the PC board, with ALSA's file devices under
// its root: a voice note recorded from the microphone file, attached to a
// gamma alarm and stored compressed, extracted and decoded again, and played
// to the speaker file; the looping alarm sound of audio mode 2 on that alarm
// and its end; a busy recorder and player answering with errors.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace link_test;

constexpr uint32_t HORN = 0x40000000;

std::string be32(unsigned v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

std::vector<short> tone(double seconds, double hz, double amplitude) {
  std::vector<short> v((size_t)(seconds * 44100));
  for (size_t i = 0; i < v.size(); ++i) v[i] = (short)std::lround(amplitude * std::sin(2 * M_PI * hz * (double)i / 44100));
  return v;
}

std::string raw_le(const std::vector<short>& s) {
  std::string f;
  for (short x : s) {
    f.push_back((char)x);
    f.push_back((char)((unsigned short)x >> 8));
  }
  return f;
}

std::string snd(const std::vector<short>& s) {
  std::string f = ".snd" + be32(24) + be32((unsigned)(2 * s.size())) + be32(3) + be32(44100) + be32(1);
  for (short x : s) {
    f.push_back((char)((unsigned short)x >> 8));
    f.push_back((char)x);
  }
  return f;
}

std::vector<short> samples_le(const std::string& f) {
  std::vector<short> v;
  for (size_t i = 0; i + 1 < f.size(); i += 2) v.push_back((short)((unsigned char)f[i + 1] << 8 | (unsigned char)f[i]));
  return v;
}

// A Sun audio note: its header's data size and its samples.
struct Note {
  unsigned header_size = 0;
  std::vector<short> samples;
};
Note read_note(const std::string& path) {
  std::string f = read_file(path);
  Note n;
  if (f.size() < 24 || f.compare(0, 4, ".snd") != 0) return n;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(f.data());
  n.header_size = (unsigned)p[8] << 24 | (unsigned)p[9] << 16 | (unsigned)p[10] << 8 | p[11];
  for (size_t i = 24; i + 1 < f.size(); i += 2) n.samples.push_back((short)(p[i] << 8 | p[i + 1]));
  return n;
}

double rms(const std::vector<short>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += (double)v[i] * v[i];
  return to > from ? std::sqrt(sum / (double)(to - from)) : 0;
}
double rms(const std::vector<short>& v) { return rms(v, v.size() / 8, v.size() - v.size() / 8); }

// Where needle first occurs in haystack, or -1.
long find(const std::vector<short>& haystack, const std::vector<short>& needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? -1 : (long)(it - haystack.begin());
}

class AudioProcess : public ::testing::Test {
protected:
  Corvid corvid;
  Link link;
  const std::vector<short> mic = tone(30.0, 1000, 12000);
  const std::vector<short> alarm_sound = tone(0.25, 700, 5000);

  void SetUp() override {
    sim_test::SimFiles files = sim_test::stored_files();
    files.gamma = "1000 1010 990 1005 995 1002";
    files.gamma_alarm = "9001 9002 9003 9004 9005 9006 9007 9008 9009 9010";
    sim_test::lay_out_simulator(corvid.root, files);
    std::string hal = read_file(corvid.root.file("opt/cfg/hal"));
    write_file(corvid.root.file("opt/cfg/hal"), hal +
                                                    "audio_playback_dev = \"file:/opt/audio/speaker.raw\";\n"
                                                    "audio_capture_dev = \"file:/opt/audio/microphone.raw\";\n");
    write_file(corvid.root.file("opt/audio/microphone.raw"), raw_le(mic));
    write_file(corvid.root.file("opt/fw/data/alarm.au"), snd(alarm_sound));
    write_file(corvid.root.file("opt/cfg/public"),
               "audio_mode = 2;\ngamma_alarm_status = 1;\nbg_acquire = 2;\ngamma_alarm_threshold_count = 1;\n");
    ASSERT_TRUE(corvid.start()) << corvid.output();
    ASSERT_TRUE(link.connect_tcp(corvid.port));
    uint32_t on = 1;
    ASSERT_TRUE(link.call(R52_CMD_SET_EVENT_FILTER, on));
  }

  std::vector<short> speaker() const { return samples_le(read_file(corvid.root.file("opt/audio/speaker.raw"))); }

  // Playback progress events until one reports the end of a sound of
  // `bytes` (the alarm sound's events may still be queued before).
  bool wait_played_out(uint32_t bytes, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      auto f = link.wait(R52_EVT_PROGRESS, milliseconds(200));
      if (!f) continue;
      R52_progress_indication p = f->as<R52_progress_indication>();
      if (val(p.id) == 2 && val(p.arg[0]) == 1 && val(p.arg[2]) == bytes && val(p.arg[1]) == bytes) return true;
    }
    return false;
  }
};

TEST_F(AudioProcess, VoiceNoteThroughTheStoreAndTheAlarmSoundOnAGammaAlarm) {
  // Record about a second from the microphone.
  auto rec = link.call(R52_CMD_START_RECORD_AUDIO);
  ASSERT_TRUE(rec);
  ASSERT_EQ(0, rec->error) << corvid.errors();
  uint32_t note = rec->as<uint32_t>();
  EXPECT_GE(note, 1u);
  EXPECT_LE(note, 60u);
  auto busy = link.call(R52_CMD_START_RECORD_AUDIO);
  ASSERT_TRUE(busy);
  EXPECT_NE(0, busy->error) << "a second recording while one runs";
  auto recorded = steady_clock::now();
  int progress = 0;
  for (const Frame& f : link.collect(milliseconds(1000)))
    if (f.cmd == R52_EVT_PROGRESS && val(f.as<R52_progress_indication>().arg[0]) == 0) ++progress;
  ASSERT_TRUE(link.call(R52_CMD_STOP_RECORD_AUDIO));
  double seconds = duration<double>(steady_clock::now() - recorded).count();
  EXPECT_GE(progress, 5) << "recording progress every 50 ms";

  Note raw = read_note(corvid.root.file("opt/data/note_" + std::to_string(note) + ".au"));
  ASSERT_FALSE(raw.samples.empty());
  EXPECT_EQ(2 * raw.samples.size(), raw.header_size) << "the header counts every block";
  EXPECT_NEAR(seconds, raw.samples.size() / 44100.0, 0.3);
  EXPECT_NEAR(12000 / std::sqrt(2.0), rms(raw.samples), 0.05 * 12000 / std::sqrt(2.0));
  // What was recorded is the microphone's signal itself.
  EXPECT_GE(find(mic, std::vector<short>(raw.samples.begin(), raw.samples.begin() + 500)), 0);

  // A gamma alarm once the background is known: the horn rises with the
  // first level, and the alarm sound loops on the speaker.
  std::this_thread::sleep_for(milliseconds(2500));
  uint32_t gamma = 0x2; // the gamma counts
  ASSERT_EQ(0, link.call(R52_CMD_SIMULATE_ALARM, gamma)->error);
  auto alarm = link.wait(R52_EVT_ALARM, milliseconds(5000));
  ASSERT_TRUE(alarm) << corvid.output();
  EXPECT_TRUE(alarm->as<uint32_t>() & HORN);
  EXPECT_TRUE(alarm->as<uint32_t>() & 0xF);
  std::vector<short> probe(alarm_sound.begin(), alarm_sound.begin() + 400);
  auto end = steady_clock::now() + milliseconds(3000);
  while (find(speaker(), probe) < 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_GE(find(speaker(), probe), 0) << "the alarm sound reached the speaker";

  // The note goes with the alarm into the store, compressed.
  R52_note_info info = {3, note};
  auto assigned = link.call(R52_CMD_ASSIGN_NOTE, info);
  ASSERT_TRUE(assigned);
  ASSERT_EQ(0, assigned->error) << corvid.errors();
  end = steady_clock::now() + milliseconds(5000);
  uint32_t stored = 0;
  while (stored == 0 && steady_clock::now() < end) {
    stored = val(link.call(R52_CMD_GET_MEMORY_USAGE)->as<R52_memory_usage>().note);
    if (!stored) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(1u, stored) << corvid.errors();

  // Out of the store again: decoded into a new raw note.
  uint32_t first_note_id = 1;
  auto prepared = link.call(R52_CMD_PREPARE_NOTE_DB, first_note_id);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(0, prepared->error) << corvid.errors();
  uint32_t again = prepared->as<uint32_t>();
  EXPECT_NE(note, again);
  Note decoded = read_note(corvid.root.file("opt/data/note_" + std::to_string(again) + ".au"));
  ASSERT_FALSE(decoded.samples.empty()) << corvid.errors();
  EXPECT_EQ(2 * decoded.samples.size(), decoded.header_size);
  EXPECT_NEAR((double)raw.samples.size(), (double)decoded.samples.size(), 2048.0);
  EXPECT_NEAR(rms(raw.samples), rms(decoded.samples), 0.1 * rms(raw.samples));
  EXPECT_FALSE(std::filesystem::exists(corvid.root.file("opt/data/note_" + std::to_string(again) + ".db")));

  // While the alarm sounds the player is taken; a stop from a client does
  // not silence the alarm.
  auto refused = link.call(R52_CMD_PLAY_AUDIO, again);
  ASSERT_TRUE(refused);
  EXPECT_NE(0, refused->error) << "the alarm sound has the speaker";
  ASSERT_TRUE(link.call(R52_CMD_STOP_AUDIO));
  size_t before = speaker().size();
  std::this_thread::sleep_for(milliseconds(400));
  std::vector<short> later = speaker();
  ASSERT_GT(later.size(), before + 4410);
  EXPECT_NEAR(5000 / std::sqrt(2.0), rms(later, before + 2205, later.size()), 500) << "still the alarm sound";

  // Confirming the alarm clears the horn: the alarm sound stops and the
  // note plays.
  ASSERT_TRUE(link.call(R52_CMD_CONFIRM_ALARMS, HORN));
  end = steady_clock::now() + milliseconds(3000);
  std::optional<Frame> play;
  while (steady_clock::now() < end) {
    play = link.call(R52_CMD_PLAY_AUDIO, again);
    if (play && play->error == 0) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(play);
  ASSERT_EQ(0, play->error) << corvid.errors();
  ASSERT_TRUE(wait_played_out(decoded.header_size, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();

  // The speaker got the decoded note whole, at full volume.
  std::vector<short> out = speaker();
  long at = find(out, std::vector<short>(decoded.samples.begin() + 1000, decoded.samples.begin() + 1400));
  ASSERT_GE(at, 1000);
  at -= 1000;
  ASSERT_LE((size_t)at + decoded.samples.size(), out.size());
  EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), out.begin() + at));
}

} // namespace
