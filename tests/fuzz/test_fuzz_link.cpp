// The link fuzz targets in every build: the committed seed corpus matches
// the seed table and reaches every handler, and a bounded pass of mutated
// seeds and random streams runs through both targets (under
// -DSANITIZE=address it is a short fuzzing run with the sanitizers).
#include "comm/r52_cmds.h"
#include "link/r52_wire.h"
#include "link_corpus.h"
#include "link_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int FIRST_CODE = 8001;
constexpr int LAST_CODE = 8600;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::vector<uint8_t>> read_dir(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// The harness registers every handler on its first input.
void ensure_set_up() { fuzz_link_raw(nullptr, 0); }

uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) {
  return (uint16_t)(b[off] | (b[off + 1] << 8));
}

// ---- The committed corpus ---------------------------------------------------

// The committed files are what gen_link_corpus writes from the table: one
// per code, each a single checked frame (or code + status + payload) of
// its record's size. Contents are not compared byte for byte, so a changed
// default parameter does not call for a new corpus.
TEST(FuzzLinkCorpus, CommittedFilesFollowTheSeedTable) {
  std::vector<link_seed_t> seeds = link_seeds();
  auto raw = read_dir(fs::path(FUZZ_CORPUS_DIR) / LINK_CORPUS_RAW);
  auto structured = read_dir(fs::path(FUZZ_CORPUS_DIR) / LINK_CORPUS_STRUCT);
  std::set<std::string> names, raw_names, struct_names;
  for (const auto& s : seeds) names.insert(s.name);
  for (const auto& [n, b] : raw) raw_names.insert(n);
  for (const auto& [n, b] : structured) struct_names.insert(n);
  const char* regen = "regenerate: cmake --build BUILD --target fuzz_link_corpus";
  ASSERT_EQ(names, raw_names) << regen;
  ASSERT_EQ(names, struct_names) << regen;

  for (const link_seed_t& s : seeds) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t>& f = raw[s.name];
    ASSERT_EQ(s.payload.size() + RLK_HEADER_SIZE + 1, f.size()) << regen;
    EXPECT_EQ(s.code, u16_at(f, 4));
    EXPECT_EQ(0, rlk_parse::xor_bytes(f.data(), RLK_HEADER_SIZE));
    EXPECT_EQ(0, rlk_parse::xor_bytes(f.data() + RLK_HEADER_SIZE, f.size() - RLK_HEADER_SIZE));
    const std::vector<uint8_t>& t = structured[s.name];
    ASSERT_EQ(s.payload.size() + FUZZ_LINK_STRUCT_HEADER, t.size()) << regen;
    EXPECT_EQ(s.code, u16_at(t, 0));
  }
}

TEST(FuzzLinkCorpus, EveryCodeTheDispatcherKnowsHasASeed) {
  ensure_set_up();
  std::set<int> seeded;
  for (const link_seed_t& s : link_seeds()) seeded.insert(s.code);
  int known = 0;
  for (int code = FIRST_CODE; code <= LAST_CODE; ++code) {
    if (R52_Cmds_Min_Len((uint16_t)code) < 0) continue;
    ++known;
    EXPECT_TRUE(seeded.count(code)) << "no seed for command " << code;
  }
  EXPECT_GT(known, 0);
}

// Each seed passes both checksums and reaches its handler, which answers
// once with code + 1000; a code without a handler gets no answer.
TEST(FuzzLinkCorpus, EverySeedReachesItsHandlerInBothTargets) {
  ensure_set_up();
  for (const link_seed_t& s : link_seeds()) {
    SCOPED_TRACE(s.name);
    int min_len = R52_Cmds_Min_Len(s.code);
    if (min_len >= 0) {
      EXPECT_GE((int)s.payload.size(), min_len) << "seed shorter than its record";
    }
    int want = min_len >= 0 ? 1 : 0;
    struct form_t {
      const char* name;
      std::vector<uint8_t> input;
      int (*run)(const uint8_t*, size_t);
    } forms[] = {{"raw", link_seed_frame(s), fuzz_link_raw}, {"struct", link_seed_struct(s), fuzz_link_struct}};
    for (const form_t& f : forms) {
      f.run(f.input.data(), f.input.size());
      fuzz_link_stats_t st = fuzz_link_last();
      EXPECT_EQ(want, st.replies) << f.name;
      if (want) {
        EXPECT_EQ(s.code + R52_REPLY_OFFSET, st.last_reply_code) << f.name;
      }
    }
  }
}

// ---- The bounded pass -------------------------------------------------------

// Mutations of the kind a fuzzer makes: flipped bits, set bytes, boundary
// values at any offset, a cut or extended payload, a neighbouring code.
std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  static const uint32_t interesting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                         0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 150000, 8170};
  int steps = 1 + (int)(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    size_t n = in.size();
    switch (rng() % 7) {
      case 0:
        if (n) in[rng() % n] ^= (uint8_t)(1u << (rng() % 8));
        break;
      case 1:
        if (n) in[rng() % n] = (uint8_t)rng();
        break;
      case 2:
        if (n >= 4) {
          uint32_t v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
          size_t at = rng() % (n - 3);
          size_t w = (rng() % 2) ? 4 : 2;
          if (at + w > n) w = 2;
          memcpy(in.data() + at, &v, w);
        }
        break;
      case 3:
        in.resize(FUZZ_LINK_STRUCT_HEADER + rng() % (n + 1));
        break;
      case 4:
        in.resize(n + rng() % 64, (uint8_t)rng());
        break;
      case 5:
        if (n >= 2) {
          uint16_t code = (uint16_t)(u16_at(in, 0) + (int)(rng() % 5) - 2);
          in[0] = (uint8_t)code;
          in[1] = (uint8_t)(code >> 8);
        }
        break;
      default: // a printable text where a record may hold one
        if (n > 8) {
          size_t at = rng() % (n - 8);
          for (size_t i = 0; i < 8; ++i) in[at + i] = (uint8_t)(' ' + rng() % 95);
        }
        break;
    }
  }
  return in;
}

// Random frames with valid checksums, cut and mixed with noise and damaged
// bytes, through the raw target.
std::vector<uint8_t> random_stream(std::mt19937& rng) {
  std::vector<uint8_t> out;
  int frames = (int)(rng() % 4);
  for (int f = 0; f < frames; ++f) {
    uint16_t code = (uint16_t)(8000 + rng() % 620);
    size_t len = rng() % 3 == 0 ? rng() % 1500 : rng() % 80;
    std::vector<uint8_t> payload(len);
    for (auto& b : payload) b = (uint8_t)rng();
    std::vector<uint8_t> frame(len + 13);
    RLK_frame_build(frame.data(), code, payload.data(), (uint16_t)len, 0, 0);
    if (rng() % 8 == 0) frame[rng() % frame.size()] ^= (uint8_t)(1 + rng() % 255);
    out.insert(out.end(), frame.begin(), frame.end());
    size_t noise = rng() % 4 == 0 ? rng() % 30 : 0;
    for (size_t i = 0; i < noise; ++i) out.push_back((uint8_t)rng());
  }
  if (rng() % 5 == 0) out.resize(rng() % (out.size() + 1));
  return out;
}

TEST(FuzzLink, BoundedPassOverMutatedSeedsAndRandomStreams) {
  ensure_set_up();
  std::vector<link_seed_t> seeds = link_seeds();
  for (const link_seed_t& s : seeds) {
    std::vector<uint8_t> f = link_seed_frame(s), t = link_seed_struct(s);
    fuzz_link_raw(f.data(), f.size());
    fuzz_link_struct(t.data(), t.size());
  }
  std::mt19937 rng(20240601);
  int handled = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> in = mutate(link_seed_struct(seeds[rng() % seeds.size()]), rng);
    fuzz_link_struct(in.data(), in.size());
    handled += fuzz_link_last().replies;
  }
  for (int i = 0; i < 10000; ++i) {
    std::vector<uint8_t> s = random_stream(rng);
    fuzz_link_raw(s.data(), s.size());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Most mutations keep a known code and a long enough record.
  EXPECT_GT(handled, 20000 / 4);
  RecordProperty("inputs_per_second", (int)(30000 / seconds));
}

} // namespace
