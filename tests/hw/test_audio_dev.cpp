// The audio device threads: ALSA's file device under the root for playback
// and capture (continuous, timed by the clock rather than spinning), and the
// stream's failures injected through the device calls (an overrun, an
// underrun, a suspend, a refused write).
#include "etc/sysroot.h"
#include "hw/audio.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// What a fill callback saw, from the device thread.
struct Taken {
  std::mutex lock;
  std::vector<short> samples;
  int next = 0; // playback: the next ramp value
  int calls = 0;
  std::vector<short> copy() {
    std::lock_guard<std::mutex> g(lock);
    return samples;
  }
  int count() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

int ramp_fill(short* buf, int n, void* param) {
  Taken* t = static_cast<Taken*>(param);
  std::lock_guard<std::mutex> g(t->lock);
  for (int i = 0; i < n; ++i) buf[i] = (short)(t->next++);
  ++t->calls;
  return 1;
}

int take_fill(short* buf, int n, void* param) {
  Taken* t = static_cast<Taken*>(param);
  std::lock_guard<std::mutex> g(t->lock);
  t->samples.insert(t->samples.end(), buf, buf + n);
  ++t->calls;
  return 1;
}

std::vector<short> samples_le(const std::string& f) {
  std::vector<short> v;
  for (size_t i = 0; i + 1 < f.size(); i += 2) v.push_back((short)((unsigned char)f[i + 1] << 8 | (unsigned char)f[i]));
  return v;
}

bool wait_calls(Taken& t, int n, milliseconds limit = milliseconds(5000)) {
  auto end = steady_clock::now() + limit;
  while (t.count() < n) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class AudioDevice : public ::testing::Test {
protected:
  TempDir root;
  LogCapture logs{{"AUDIO"}};
  void SetUp() override { ASSERT_EQ(0, sysroot_set(root.path().c_str())); }
  void TearDown() override {
    audio_shut();
    audio_use_io(nullptr);
    sysroot_set("/");
  }
};

TEST_F(AudioDevice, PlaybackToAFileDeviceIsContinuousAndTimedByTheClock) {
  Taken t;
  auto start = steady_clock::now();
  audio_init(nullptr, "file:/opt/audio/speaker.raw", "", ramp_fill, &t, nullptr, nullptr);
  ASSERT_EQ(1, audio_playback_running()) << LogCapture::all();
  EXPECT_EQ(0, audio_capture_running());
  std::this_thread::sleep_for(milliseconds(400));
  audio_shut();
  double elapsed = duration<double>(steady_clock::now() - start).count();
  std::vector<short> out = samples_le(read_file(root.file("opt/audio/speaker.raw")));
  ASSERT_GE(out.size(), (size_t)audio.playback.period_size);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ((short)i, out[i]) << i;
  // Never more than a buffer and a period ahead of the clock: a device that
  // does not wait does not make the thread spin.
  EXPECT_LE((double)out.size(), (elapsed + 0.1) * 44100 + audio.playback.period_size) << elapsed;
  EXPECT_EQ(2205, audio.playback.period_size);
}

TEST_F(AudioDevice, CaptureFromAFileDeviceReadsItThenHearsSilence) {
  std::string in;
  for (int i = 1; i <= 3000; ++i) {
    in.push_back((char)(i & 0xFF));
    in.push_back((char)(i >> 8));
  }
  write_file(root.file("opt/audio/mic.raw"), in);
  Taken t;
  auto start = steady_clock::now();
  audio_init(nullptr, "", "file:/opt/audio/mic.raw", nullptr, nullptr, take_fill, &t);
  ASSERT_EQ(1, audio_capture_running()) << LogCapture::all();
  ASSERT_TRUE(wait_calls(t, 4));
  double elapsed = duration<double>(steady_clock::now() - start).count();
  std::vector<short> got = t.copy();
  audio_shut();
  ASSERT_GE(got.size(), 4u * 2205);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(i + 1, got[i]) << i;
  for (size_t i = 3000; i < got.size(); ++i) ASSERT_EQ(0, got[i]) << i;
  // Capture is never ahead of the clock.
  EXPECT_LE((double)got.size(), elapsed * 44100 + 2205) << elapsed;
}

TEST_F(AudioDevice, UnusableDeviceLeavesOnlyThatDirectionOff) {
  Taken p, c;
  audio_init("", "tq70_no_such_device", "null", ramp_fill, &p, take_fill, &c);
  EXPECT_EQ(0, audio_playback_running());
  EXPECT_EQ(1, audio_capture_running());
  EXPECT_TRUE(LogCapture::contains("ALSA playback error cannot open audio device tq70_no_such_device")) << LogCapture::all();
  EXPECT_TRUE(wait_calls(c, 2));
  std::vector<short> got = c.copy();
  for (short s : got) ASSERT_EQ(0, s); // the null device is silent
  EXPECT_EQ(0, p.count());
}

// Device calls for the null device with failures injected by call number.
struct Faults {
  static Faults& the() {
    static Faults f;
    return f;
  }
  std::atomic<int> reads{0}, writes{0}, prepares{0}, resumes{0};
  std::atomic<long> frames_written{0};
  std::vector<long> read_results, write_results; // by call, 0 = normal
  static long result(const std::vector<long>& script, int call) {
    return call < (int)script.size() ? script[(size_t)call] : 0;
  }
  static long readi(_snd_pcm*, void* buf, unsigned long frames) {
    int call = the().reads++;
    long r = result(the().read_results, call);
    if (r != 0) return r;
    short* s = static_cast<short*>(buf);
    for (unsigned long i = 0; i < frames; ++i) s[i] = (short)(call + 1);
    return (long)frames;
  }
  static long writei(_snd_pcm*, const void*, unsigned long frames) {
    int call = the().writes++;
    long r = result(the().write_results, call);
    if (r > 0) r = std::min<long>(r, (long)frames); // a short write
    if (r == 0) r = (long)frames;
    if (r > 0) the().frames_written += r;
    return r;
  }
  static int prepare(_snd_pcm*) {
    ++the().prepares;
    return 0;
  }
  static int resume(_snd_pcm*) {
    ++the().resumes;
    return 0;
  }
  void reset(std::vector<long> reads_script, std::vector<long> writes_script) {
    reads = writes = prepares = resumes = 0;
    frames_written = 0;
    read_results = std::move(reads_script);
    write_results = std::move(writes_script);
  }
};

const audio_io_t fault_io = {Faults::writei, Faults::readi, Faults::prepare, Faults::resume};

TEST_F(AudioDevice, CaptureIsPreparedAgainOnlyAfterAnOverrun) {
  Faults::the().reset({0, 0, -EPIPE}, {});
  audio_use_io(&fault_io);
  Taken t;
  audio_init(nullptr, "", "null", nullptr, nullptr, take_fill, &t);
  ASSERT_EQ(1, audio_capture_running());
  ASSERT_TRUE(wait_calls(t, 8));
  audio_shut();
  EXPECT_EQ(1, Faults::the().prepares.load());
  // Every period reaches the fill whole: the read after the overrun fills
  // the period the overrun interrupted.
  std::vector<short> got = t.copy();
  ASSERT_GE(got.size(), 8u * 2205);
  const short expect[] = {1, 2, 4, 5, 6, 7, 8, 9};
  for (int p = 0; p < 8; ++p)
    for (int i = 0; i < 2205; ++i) ASSERT_EQ(expect[p], got[(size_t)p * 2205 + i]) << p << " " << i;
}

TEST_F(AudioDevice, PlaybackRecoversFromUnderrunSuspendAndShortWrites) {
  // Call 1 underruns, call 3 finds the stream suspended, call 5 takes half.
  Faults::the().reset({}, {0, -EPIPE, 0, -ESTRPIPE, 0, 1000, 0, 0, 0, 0});
  audio_use_io(&fault_io);
  Taken t;
  audio_init(nullptr, "null", "", ramp_fill, &t, nullptr, nullptr);
  ASSERT_EQ(1, audio_playback_running());
  ASSERT_TRUE(wait_calls(t, 6));
  audio_shut();
  int periods = t.count();
  EXPECT_EQ(1, Faults::the().prepares.load());
  EXPECT_EQ(1, Faults::the().resumes.load());
  // Nothing lost: every period the fill gave was written whole.
  EXPECT_EQ((long)periods * 2205, Faults::the().frames_written.load());
}

TEST_F(AudioDevice, RefusedWriteSkipsThatPeriodAndTheThreadGoesOn) {
  Faults::the().reset({}, {0, -EIO, 0, 0});
  audio_use_io(&fault_io);
  Taken t;
  audio_init(nullptr, "null", "", ramp_fill, &t, nullptr, nullptr);
  ASSERT_TRUE(wait_calls(t, 4));
  audio_shut();
  EXPECT_EQ((long)(t.count() - 1) * 2205, Faults::the().frames_written.load());
  EXPECT_EQ(0, Faults::the().prepares.load());
  EXPECT_TRUE(LogCapture::contains("ALSA playback error")) << LogCapture::all();
}

} // namespace
