// tq70_sndgen DIR: writes the sounds the PC instrument plays, DIR/welcome.au
// (a rising three-note chime, played once at start) and DIR/alarm.au (a
// two-tone alarm that loops without a click at its seam), as Sun audio,
// 16-bit mono 44 100 Hz, the only kind the mixer plays.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 44100;

// A tone of whole cycles, so it starts and ends at zero, under short fades.
void add_tone(std::vector<short>& out, double hz, double seconds, double amplitude, double fade_s) {
  int cycles = std::max(1, (int)std::lround(hz * seconds));
  int n = (int)std::lround(cycles * RATE / hz);
  int fade = (int)(fade_s * RATE);
  for (int i = 0; i < n; ++i) {
    double env = 1.0;
    if (i < fade) env = (double)i / fade;
    if (n - i < fade) env = std::min(env, (double)(n - i) / fade);
    out.push_back((short)std::lround(amplitude * env * std::sin(2 * M_PI * hz * i / RATE)));
  }
}

bool write_snd(const std::string& path, const std::vector<short>& s) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto be32 = [&](unsigned v) {
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
    fwrite(b, 1, 4, f);
  };
  fwrite(".snd", 1, 4, f);
  be32(24);
  be32((unsigned)(2 * s.size()));
  be32(3);
  be32(RATE);
  be32(1);
  for (short x : s) {
    unsigned char b[2] = {(unsigned char)((unsigned short)x >> 8), (unsigned char)x};
    fwrite(b, 1, 2, f);
  }
  return fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tq70_sndgen DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<short> welcome, alarm;
  // C6, E6, G6.
  for (double hz : {1046.5, 1318.5, 1568.0}) add_tone(welcome, hz, 0.18, 12000, 0.01);
  // Two tones a quarter second each: the loop is half a second.
  add_tone(alarm, 1800, 0.25, 16000, 0.004);
  add_tone(alarm, 1200, 0.25, 16000, 0.004);
  if (!write_snd(dir + "/welcome.au", welcome) || !write_snd(dir + "/alarm.au", alarm)) {
    fprintf(stderr, "tq70_sndgen: cannot write the sounds into %s\n", dir.c_str());
    return 1;
  }
  printf("%s/welcome.au: %.2f s, %s/alarm.au: %.2f s loop\n", dir.c_str(), (double)welcome.size() / RATE,
         dir.c_str(), (double)alarm.size() / RATE);
  return 0;
}
