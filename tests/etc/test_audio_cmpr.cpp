// Voice-note compression: a raw note through Ogg Vorbis and back keeps its
// length and level (a full-scale note included), the outputs' headers, and
// the inputs that are refused.
#include "etc/audio_cmpr.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Packs v into four bytes, most significant first, as a Sun audio header stores its fields; 24,
// for example, becomes the bytes 00 00 00 18.
std::string be32(unsigned v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

// Reads four bytes at `at` as a big-endian value. The caller checks the size first. The cast to
// unsigned char keeps bytes above 0x7F from being sign-extended into the upper bits.
unsigned get_be32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
// Reads a little-endian value, the byte order of WAVE header fields. The bytes 44 AC 00 00 give
// 44100.
unsigned get_le32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (unsigned)p[3] << 24 | (unsigned)p[2] << 16 | (unsigned)p[1] << 8 | p[0];
}
// Reads a two-byte little-endian value, used for the WAVE format, channel count, block alignment
// and bit depth fields.
unsigned get_le16(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (unsigned)p[1] << 8 | p[0];
}

// seconds of a tone of hz at amplitude as a Sun audio note.
std::vector<short> tone(double seconds, double hz, double amplitude) {
  // The sample count is the seconds times 44100, truncated: 2.0 s gives 88200 samples and 0.2 s
  // gives 8820.
  std::vector<short> v((size_t)(seconds * 44100));
  // Each sample is rounded to the nearest integer. The largest amplitude used, 32767, peaks
  // exactly at the top of short's range.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (short)std::lround(amplitude * std::sin(2 * M_PI * hz * (double)i / 44100));
  return v;
}

// Builds a Sun audio file: the ".snd" magic, a header length of 24, the data size in bytes,
// encoding 3, the rate, the channel count, and then the samples. A negative size counts every
// sample at 2 bytes, so 88200 samples give 176400. A given size lets the header claim less than
// what follows.
std::string snd(const std::vector<short>& s, unsigned rate = 44100, unsigned channels = 1, long size = -1) {
  std::string f = ".snd" + be32(24) + be32(size < 0 ? (unsigned)(2 * s.size()) : (unsigned)size) + be32(3) +
                  be32(rate) + be32(channels);
  for (short x : s) {
    // The high byte comes first. The cast to unsigned short makes the shift work on the bit
    // pattern of a negative sample.
    f.push_back((char)((unsigned short)x >> 8));
    f.push_back((char)x);
  }
  return f;
}

// Decodes 16-bit big-endian samples from offset `from` to the end. An odd trailing byte is dropped
// by the i + 1 bound.
std::vector<short> samples_be(const std::string& f, size_t from) {
  std::vector<short> v;
  for (size_t i = from; i + 1 < f.size(); i += 2) v.push_back((short)((unsigned char)f[i] << 8 | (unsigned char)f[i + 1]));
  return v;
}

// RMS over the middle of the note (the codec's edges are soft).
double rms(const std::vector<short>& v) {
  // Takes the middle half: for 88200 samples, that is indices 22050 up to 66150.
  size_t from = v.size() / 4, to = 3 * v.size() / 4;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += (double)v[i] * v[i];
  // An input too short to have a middle gives 0 rather than dividing by zero.
  return to > from ? std::sqrt(sum / (double)(to - from)) : 0;
}

// Each test gets a fresh directory, a LogCapture set up with "AUDIOCMPR" so that logged messages
// can be searched, and three paths: the raw note, the compressed stream and the decoded note.
class AudioCompression : public ::testing::Test {
protected:
  TempDir dir;
  LogCapture logs{{"AUDIOCMPR"}};
  std::string au = dir.file("note_1.au"), ogg = dir.file("note.ogg"), out = dir.file("note_2.au");
};

TEST_F(AudioCompression, NoteKeepsLengthAndLevelThroughOggVorbis) {
  // A speech-band tone, a half-scale and a full-scale one: summing the
  // sample pairs would double a full-scale note into clipping.
  const struct {
    double hz, amplitude;
  } cases[] = {{440, 8000}, {1000, 16000}, {300, 32000}, {2000, 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    // Two seconds at 44100 Hz gives 88200 samples, written as a 176424-byte file.
    std::vector<short> in = tone(2.0, c.hz, c.amplitude);
    write_file(au, snd(in));
    // On a failure the captured log is printed, showing why the compressor refused.
    ASSERT_EQ(0, audio_compress(au.c_str(), ogg.c_str())) << LogCapture::all();
    std::string packed = read_file(ogg);
    // The stream must begin with the Ogg page capture pattern.
    ASSERT_EQ(0, packed.compare(0, 4, "OggS"));
    // About 32 kbit/s: 2 s in well under 16 kB.
    EXPECT_LT(packed.size(), 16000u);
    // The text is searched for anywhere in the compressed bytes, not at a fixed place.
    EXPECT_NE(std::string::npos, packed.find("PW-62=voice note"));

    // The last argument 0 asks for Sun audio output; the next test passes 1 for WAVE.
    ASSERT_EQ(0, audio_decompress(ogg.c_str(), out.c_str(), 0)) << LogCapture::all();
    std::string f = read_file(out);
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(0, f.compare(0, 4, ".snd"));
    EXPECT_EQ(24u, get_be32(f, 4));
    // The header's data size must equal the bytes actually written after the 24-byte header.
    EXPECT_EQ(f.size() - 24, get_be32(f, 8));
    EXPECT_EQ(3u, get_be32(f, 12));
    EXPECT_EQ(44100u, get_be32(f, 16));
    EXPECT_EQ(1u, get_be32(f, 20));
    std::vector<short> back = samples_be(f, 24);
    // (Nearly) the same length: within one coded block.
    EXPECT_NEAR((double)in.size(), (double)back.size(), 2048.0);
    // The level must agree within 10 %. For amplitude 8000 the RMS is about 8000/√2 ≈ 5657, so the
    // allowed gap is about 566.
    EXPECT_NEAR(rms(in), rms(back), 0.1 * rms(in));
    int peak = 0;
    // The peak is taken over the middle half only, where the codec's soft edges do not count.
    for (size_t i = back.size() / 4; i < 3 * back.size() / 4; ++i) peak = std::max(peak, std::abs((int)back[i]));
    EXPECT_LT(peak, 32767 * 1.05);
    // The note must keep at least 85 % of its amplitude, so a 32767 tone must peak above 27852.
    EXPECT_GT(peak, c.amplitude * 0.85);
  }
}

TEST_F(AudioCompression, WaveOutputHasItsHeaderAndLittleEndianSamples) {
  std::vector<short> in = tone(1.0, 500, 10000);
  write_file(au, snd(in));
  ASSERT_EQ(0, audio_compress(au.c_str(), ogg.c_str()));
  std::string wav_path = dir.file("note.wav");
  ASSERT_EQ(0, audio_decompress(ogg.c_str(), wav_path.c_str(), 1));
  std::string f = read_file(wav_path);
  ASSERT_GE(f.size(), 44u);
  EXPECT_EQ(0, f.compare(0, 4, "RIFF"));
  // The RIFF size counts every byte after the first 8.
  EXPECT_EQ(f.size() - 8, get_le32(f, 4));
  EXPECT_EQ(0, f.compare(8, 8, "WAVEfmt "));
  // This is a 16-byte fmt chunk holding format 1, one channel and 44100 Hz.
  EXPECT_EQ(16u, get_le32(f, 16));
  EXPECT_EQ(1u, get_le16(f, 20));
  EXPECT_EQ(1u, get_le16(f, 22));
  EXPECT_EQ(44100u, get_le32(f, 24));
  // The byte rate is 44100 samples per second times one channel times 2 bytes, which is 88200; the
  // block alignment is 2 and the depth is 16 bits.
  EXPECT_EQ(88200u, get_le32(f, 28));
  EXPECT_EQ(2u, get_le16(f, 32));
  EXPECT_EQ(16u, get_le16(f, 34));
  EXPECT_EQ(0, f.compare(36, 4, "data"));
  // The data chunk length is everything after the 44-byte header.
  EXPECT_EQ(f.size() - 44, get_le32(f, 40));
  std::vector<short> back;
  // WAVE samples are little-endian, so the high byte is f[i + 1].
  for (size_t i = 44; i + 1 < f.size(); i += 2) back.push_back((short)((unsigned char)f[i + 1] << 8 | (unsigned char)f[i]));
  EXPECT_NEAR(rms(in), rms(back), 0.1 * rms(in));
}

TEST_F(AudioCompression, CompressesOnlyTheDataTheHeaderCounts) {
  // A header that counts half the samples: the rest is not the note.
  std::vector<short> in = tone(2.0, 440, 8000);
  std::vector<short> loud = tone(2.0, 440, 30000);
  // A size of in.size() bytes is 88200 bytes, which is 44100 samples: half of the 176400 data
  // bytes that follow.
  std::string f = snd(in, 44100, 1, (long)in.size()); // counts 1 s of the 2 s
  // substr(24) drops the loud tone's header, so 2 s of a far louder tone follow the quiet note's
  // uncounted second.
  write_file(au, f + snd(loud).substr(24));
  ASSERT_EQ(0, audio_compress(au.c_str(), ogg.c_str()));
  ASSERT_EQ(0, audio_decompress(ogg.c_str(), out.c_str(), 0));
  std::vector<short> back = samples_be(read_file(out), 24);
  // About 44100 samples are expected back, within one coded block.
  EXPECT_NEAR(in.size() / 2.0, (double)back.size(), 2048.0);
  // The quiet tone's RMS is 8000/√2 ≈ 5657. Any of the loud data leaking in would push it far past
  // the 800 margin.
  EXPECT_NEAR(8000 / std::sqrt(2.0), rms(back), 800);
}

TEST_F(AudioCompression, RefusesWhatIsNotANote) {
  const struct {
    const char* what;
    std::string content;
    const char* message;
  } cases[] = {
      {"22 050 Hz", snd(tone(0.2, 440, 1000), 22050), "Audio compressor invalid header"},
      {"stereo", snd(tone(0.2, 440, 1000), 44100, 2), "Audio compressor invalid header"},
      {"not Sun audio", std::string(100, 'x'), "Audio compressor invalid header"},
      {"shorter than a header", ".snd", "Audio compressor error reading file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared for each case so a message from an earlier case cannot satisfy this one.
    logs.clear();
    write_file(au, c.content);
    EXPECT_NE(0, audio_compress(au.c_str(), ogg.c_str()));
    EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::all();
  }
  // A missing input file is refused with its own message.
  EXPECT_NE(0, audio_compress(dir.file("missing.au").c_str(), ogg.c_str()));
  EXPECT_TRUE(LogCapture::contains("Audio compressor could not open input file!\n"));
  // A valid note is written first, so only the output path can fail.
  write_file(au, snd(tone(0.2, 440, 1000)));
  EXPECT_NE(0, audio_compress(au.c_str(), dir.file("no/such/dir/x.ogg").c_str()));
  EXPECT_TRUE(LogCapture::contains("Audio compressor could not create output file!\n"));
}

TEST_F(AudioCompression, DecoderRefusesBrokenStreams) {
  write_file(au, snd(tone(1.0, 440, 8000)));
  ASSERT_EQ(0, audio_compress(au.c_str(), ogg.c_str()));
  const std::string good = read_file(ogg);
  // The first page holds the identification header alone.
  size_t second_page = good.find("OggS", 4);
  ASSERT_NE(std::string::npos, second_page);
  const struct {
    const char* what;
    std::string content;
    int rc;
    const char* message;
  } cases[] = {
      {"empty", "", -2, "Input does not appear to be an Ogg bitstream.\n"},
      {"text", std::string(5000, 'a'), -2, "Input does not appear to be an Ogg bitstream.\n"},
      {"Sun audio", snd(tone(0.1, 440, 100)), -2, "Input does not appear to be an Ogg bitstream.\n"},
      {"first page only", good.substr(0, second_page), -1, "End of file before finding all Vorbis headers!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    std::string bad = dir.file("bad.ogg");
    write_file(bad, c.content);
    // -2 marks input that is not Ogg at all; -1 marks missing headers here and an unopenable file
    // below.
    EXPECT_EQ(c.rc, audio_decompress(bad.c_str(), out.c_str(), 0));
    EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::all();
  }
  EXPECT_EQ(-1, audio_decompress(dir.file("missing.ogg").c_str(), out.c_str(), 0));
  EXPECT_TRUE(LogCapture::contains("Audio decompressor could not open input file!\n"));
  // A stream cut in the middle of its audio decodes what it holds.
  size_t audio_pages = good.find("OggS", second_page + 4);
  ASSERT_NE(std::string::npos, audio_pages);
  std::string cut = dir.file("cut.ogg");
  // Keeps the two header pages and half of the audio pages after them.
  write_file(cut, good.substr(0, audio_pages + (good.size() - audio_pages) / 2));
  EXPECT_EQ(0, audio_decompress(cut.c_str(), out.c_str(), 0));
  std::string f = read_file(out);
  // The data size in the header still matches the bytes written for the shortened note.
  EXPECT_EQ(f.size() - 24, get_be32(f, 8));
  // The result must be less than the full second of audio, which is 88200 bytes.
  EXPECT_LT(f.size(), 44100u * 2);
}

} // namespace
