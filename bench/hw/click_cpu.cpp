// CPU use of corvid with the rate sound clicking at a high count rate:
// starts the daemon on the front-end emulator at about 200 000 counts a
// second (its 50-ms counters drive the click generator), with the speaker
// on ALSA's file device under the root and the sweep threshold at zero, so
// the clicks follow every upward fluctuation of the rate. Measures for the
// given seconds (30 by default) with the clicks on (audio mode 1) and off
// (mode 0), prints the daemon's user + system time as a percentage of one
// core for each and the click rate heard in the speaker file.
#include "corvid_daemon.h"
#include "hw/gpp_emul.h"
#include "link_client.h"
#include "math/mixer.h"
#include "process_cpu.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

using namespace link_test;

namespace {

struct Run {
  double cpu_percent = -1;
  double clicks_per_second = 0;
  double seconds = 0;
};

// Starts of clicks in the speaker's samples: the click waveform's first
// samples at full volume.
long count_clicks(const std::string& raw) {
  long n = 0;
  auto at = [&](size_t i) { return (short)((unsigned char)raw[2 * i + 1] << 8 | (unsigned char)raw[2 * i]); };
  size_t samples = raw.size() / 2;
  for (size_t i = 0; i + 3 < samples; ++i)
    if (at(i) == mixer.pulse[0] && at(i + 1) == mixer.pulse[1] && at(i + 2) == mixer.pulse[2] &&
        at(i + 3) == mixer.pulse[3])
      ++n;
  return n;
}

Run run(int audio_mode, int seconds_to_run) {
  Run r;
  Corvid d;
  std::ostringstream s;
  s << "100000000\n100000000\n";
  for (int i = 0; i < 1024; ++i) s << 20000 << "\n"; // 204 800 counts a second
  write_file(d.root.file("opt/sim/emul.txt"), s.str());
  write_file(d.root.file("opt/cfg/hal"), "gpp_emulator = \"/opt/sim/emul.txt\";\n"
                                         "audio_playback_dev = \"file:/opt/audio/speaker.raw\";\n"
                                         "audio_capture_dev = \"null\";\n");
  write_file(d.root.file("opt/cfg/public"), "audio_mode = " + std::to_string(audio_mode) +
                                                ";\naudio_sweep_threshold = 0;\nbg_acquire = 2;\n");
  std::ostringstream coeffs;
  for (int i = 0; i < 80; ++i) coeffs << i << "\n";
  write_file(d.root.file("opt/cfg/gpp/flt_long.coe"), coeffs.str());
  write_file(d.root.file("opt/cfg/gpp/flt_params.dat"), "1\n2\n3\n4\n5\n6\n32768\n16\n");
  lay_out_pc_stand_ins(d.root);
  std::filesystem::create_directories(d.root.file("opt/fw/data"));
  if (gpp_emul_write_bitstream(d.root.file("opt/fw/data/gpp.bit").c_str(), "6slx75lcsg484", 1000) != 0 ||
      !d.start() || !d.wait_for_output("GPPCOMM FPGA setup Ok.\n")) {
    fprintf(stderr, "corvid did not start on the emulator:\n%s\n", d.output().c_str());
    return r;
  }
  // The background is known after two seconds; then the clicks run.
  std::this_thread::sleep_for(seconds(4));
  std::string speaker = d.root.file("opt/audio/speaker.raw");
  size_t bytes0 = std::filesystem::exists(speaker) ? std::filesystem::file_size(speaker) : 0;
  double c0 = process_cpu_seconds(d.pid);
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_to_run));
  r.seconds = duration<double>(steady_clock::now() - t0).count();
  r.cpu_percent = 100.0 * (process_cpu_seconds(d.pid) - c0) / r.seconds;
  d.stop();
  std::string raw = read_file(speaker);
  if (raw.size() > bytes0) raw = raw.substr(bytes0 & ~(size_t)1);
  r.clicks_per_second = (double)count_clicks(raw) / (raw.size() / 2.0 / 44100.0);
  return r;
}

} // namespace

int main(int argc, char** argv) {
  int seconds_to_run = argc > 1 ? atoi(argv[1]) : 30;
  mixer_init(nullptr, nullptr);
  Run on = run(1, seconds_to_run);
  Run off = run(0, seconds_to_run);
  if (on.cpu_percent < 0 || off.cpu_percent < 0) return 1;
  printf("corvid CPU on the front-end emulator at 204 800 counts/s over %.1f s: %.3f %% of one core with the "
         "clicks on (%.1f clicks/s heard), %.3f %% with them off\n",
         on.seconds, on.cpu_percent, on.clicks_per_second, off.cpu_percent);
  return 0;
}
