// Voice-note compression: decoding a full 15-second note, as a client's
// "prepare stored note" waits for it (the client gives up after 1 s), and
// encoding one, as the database writer does when a note is attached.
#include "etc/audio_cmpr.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct NoteFiles {
  std::string dir, au, ogg, out;
  NoteFiles() {
    char tmpl[] = "/tmp/bench_audio_XXXXXX";
    dir = mkdtemp(tmpl);
    au = dir + "/note_1.au";
    ogg = dir + "/note.ogg";
    out = dir + "/note_2.au";
    // 15 s of a voice-like signal: a few harmonics of a gliding pitch under
    // a syllable-rate envelope, with a little noise.
    FILE* f = fopen(au.c_str(), "wb");
    const int n = 15 * 44100;
    unsigned char h[24] = {'.', 's', 'n', 'd', 0, 0, 0, 24};
    unsigned size = 2u * n;
    h[8] = (unsigned char)(size >> 24), h[9] = (unsigned char)(size >> 16), h[10] = (unsigned char)(size >> 8),
    h[11] = (unsigned char)size;
    h[15] = 3;
    h[16] = 0, h[17] = 0, h[18] = 0xAC, h[19] = 0x44;
    h[23] = 1;
    fwrite(h, 1, sizeof h, f);
    unsigned seed = 1;
    double phase = 0;
    for (int i = 0; i < n; ++i) {
      double t = (double)i / 44100;
      double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
      phase += 2 * M_PI * pitch / 44100;
      double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
      seed = seed * 1103515245 + 12345;
      double v = env * (0.5 * std::sin(phase) + 0.25 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase)) +
                 0.02 * ((double)(seed >> 16 & 0x7FFF) / 16384.0 - 1);
      int s = (int)std::lround(v * 20000);
      unsigned char b[2] = {(unsigned char)((unsigned)s >> 8), (unsigned char)s};
      fwrite(b, 1, 2, f);
    }
    fclose(f);
    audio_compress(au.c_str(), ogg.c_str());
  }
  ~NoteFiles() { std::filesystem::remove_all(dir); }
};

NoteFiles& note() {
  static NoteFiles n;
  return n;
}

void BM_DecompressNote15s(benchmark::State& state) {
  NoteFiles& n = note();
  for (auto _ : state) {
    if (audio_decompress(n.ogg.c_str(), n.out.c_str(), 0) != 0) state.SkipWithError("decoding failed");
  }
  state.counters["ogg_bytes"] = (double)std::filesystem::file_size(n.ogg);
  state.counters["raw_bytes"] = (double)std::filesystem::file_size(n.out);
}
BENCHMARK(BM_DecompressNote15s)->Unit(benchmark::kMillisecond);

void BM_CompressNote15s(benchmark::State& state) {
  NoteFiles& n = note();
  std::string ogg = n.dir + "/again.ogg";
  for (auto _ : state) {
    if (audio_compress(n.au.c_str(), ogg.c_str()) != 0) state.SkipWithError("encoding failed");
  }
}
BENCHMARK(BM_CompressNote15s)->Unit(benchmark::kMillisecond);

} // namespace
