// Voice-note compression with Ogg Vorbis.
#include "etc/audio_cmpr.h"

#include "log/log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <vector>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

namespace {

constexpr int RAW_RATE = 44100;
// Notes are speech: half the rate and 32 kbit/s keep them intelligible and
// small enough for the store's 120 000-byte note rows (about 30 s).
constexpr int CODED_RATE = 22050;
constexpr long CODED_BITRATE = 32000;
constexpr int SND_HEADER = 24;
constexpr int WAV_HEADER = 44;
constexpr int READ_BLOCK = 4096;

// Reads a big-endian 32-bit field of the .snd header, first byte highest: bytes 00 00 AC 44 give
// 44100.
unsigned get_be32(const unsigned char* p) {
  return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
void put_be32(unsigned char* p, unsigned v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (24 - 8 * i));
}
void put_le32(unsigned char* p, unsigned v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
void put_le16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

// Owns one stdio stream and closes it when the scope ends, so every early return in audio_compress
// and audio_decompress closes both files.
struct file_t {
  FILE* f = nullptr;
  ~file_t() {
    if (f) fclose(f);
  }
};

// Writes every page the stream has ready (all of them when flush): 0, or -1.
int write_pages(ogg_stream_state* os, FILE* out, bool flush, bool* eos) {
  ogg_page og;
  while (flush ? ogg_stream_flush(os, &og) : ogg_stream_pageout(os, &og)) {
    if (fwrite(og.header, 1, (size_t)og.header_len, out) != (size_t)og.header_len ||
        fwrite(og.body, 1, (size_t)og.body_len, out) != (size_t)og.body_len)
      return -1;
    if (eos && ogg_page_eos(&og)) *eos = true;
  }
  return 0;
}

// The flags record which libvorbis and libogg objects were initialised. The destructor clears only
// those, so a failure halfway through setup frees exactly what was made.
struct encoder_t {
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  ogg_stream_state os;
  bool info = false, dsp = false, stream = false;
  ~encoder_t() {
    if (stream) ogg_stream_clear(&os);
    if (dsp) {
      vorbis_block_clear(&vb);
      vorbis_dsp_clear(&vd);
    }
    if (info) {
      vorbis_comment_clear(&vc);
      vorbis_info_clear(&vi);
    }
  }
};

// Hands what the encoder has analysed to the stream and writes full pages.
int encode_pending(encoder_t* e, FILE* out, bool* eos) {
  ogg_packet op;
  // The usual libvorbis loop: each analysed block goes through bitrate management, and each packet
  // that comes out is queued on the stream. Any pages it fills are written at once.
  while (vorbis_analysis_blockout(&e->vd, &e->vb) == 1) {
    vorbis_analysis(&e->vb, nullptr);
    vorbis_bitrate_addblock(&e->vb);
    while (vorbis_bitrate_flushpacket(&e->vd, &op)) {
      ogg_stream_packetin(&e->os, &op);
      if (write_pages(&e->os, out, false, eos) != 0) return -1;
    }
  }
  return 0;
}

// The output of the decoder: the samples doubled back to 44 100 Hz, in
// the byte order of the file kind.
struct pcm_writer_t {
  FILE* out = nullptr;
  bool wav = false;
  long long bytes = 0;
  // put never writes past this many bytes. full records that the limit cut the output.
  long long max_bytes = 0;
  // The last sample written, so the interpolation runs across calls. It starts at 0, so the first
  // output sample is half of the first decoded one.
  int prev = 0;
  bool full = false;
  std::vector<unsigned char> buf;

  int put(const float* v, int n) {
    buf.resize((size_t)n * 4);
    unsigned char* p = buf.data();
    for (int i = 0; i < n; ++i) {
      // Scales a float of about -1..1 to 16 bits with rounding, then clamps any overshoot.
      // Example: 0.5 gives 16384.
      int s = (int)std::floor(v[i] * 32767.0f + 0.5f);
      s = std::clamp(s, -32768, 32767);
      // The sample between two decoded ones: their mean.
      int mid = (prev + s) / 2;
      prev = s;
      for (int x : {mid, s}) {
        unsigned u = (unsigned short)x;
        if (wav) {
          *p++ = (unsigned char)u;
          *p++ = (unsigned char)(u >> 8);
        } else {
          *p++ = (unsigned char)(u >> 8);
          *p++ = (unsigned char)u;
        }
      }
    }
    long long len = p - buf.data();
    // Each sample takes 2 bytes and max_bytes is even, so the cut always ends on a whole sample.
    if (bytes + len > max_bytes) {
      len = max_bytes - bytes;
      full = true;
    }
    if (len > 0 && fwrite(buf.data(), 1, (size_t)len, out) != (size_t)len) return -1;
    bytes += len;
    return 0;
  }

  // The header, now that the size is known.
  int finish() {
    unsigned char h[WAV_HEADER];
    size_t len;
    unsigned data = (unsigned)bytes;
    if (wav) {
      memcpy(h, "RIFF", 4);
      put_le32(h + 4, data + WAV_HEADER - 8);
      memcpy(h + 8, "WAVEfmt ", 8);
      put_le32(h + 16, 16);
      put_le16(h + 20, 1);
      put_le16(h + 22, 1);
      put_le32(h + 24, RAW_RATE);
      // Byte rate is the rate times 2 bytes for one 16-bit channel. The block align written next
      // is 2 for the same reason.
      put_le32(h + 28, RAW_RATE * 2);
      put_le16(h + 32, 2);
      put_le16(h + 34, 16);
      memcpy(h + 36, "data", 4);
      put_le32(h + 40, data);
      len = WAV_HEADER;
    } else {
      memcpy(h, ".snd", 4);
      put_be32(h + 4, SND_HEADER);
      put_be32(h + 8, data);
      put_be32(h + 12, 3);
      put_be32(h + 16, RAW_RATE);
      put_be32(h + 20, 1);
      len = SND_HEADER;
    }
    if (fseek(out, 0, SEEK_SET) != 0 || fwrite(h, 1, len, out) != len || fflush(out) != 0) return -1;
    return 0;
  }
};

struct decoder_t {
  ogg_sync_state oy;
  ogg_stream_state os;
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  bool stream = false, dsp = false;
  // The sync layer and the vorbis_info and comment are set up at once. The stream and synthesis
  // objects depend on the first page and the headers, so the flags track when they exist.
  decoder_t() {
    ogg_sync_init(&oy);
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
  }
  ~decoder_t() {
    if (dsp) {
      vorbis_block_clear(&vb);
      vorbis_dsp_clear(&vd);
    }
    if (stream) ogg_stream_clear(&os);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    ogg_sync_clear(&oy);
  }
  // Reads the next block of the input into the sync layer: the bytes read.
  size_t feed(FILE* in) {
    // ogg_sync_buffer may return null. The read count is then 0, which callers treat as end of
    // input.
    char* b = ogg_sync_buffer(&oy, READ_BLOCK);
    size_t n = b ? fread(b, 1, READ_BLOCK, in) : 0;
    ogg_sync_wrote(&oy, (long)n);
    return n;
  }
};

// The three header packets: 0, or -1 (logged).
int read_headers(decoder_t* d, FILE* in, ogg_page* og) {
  ogg_packet op;
  if (ogg_stream_pagein(&d->os, og) < 0) {
    log_error("Error reading first page of Ogg bitstream data.\n");
    return -1;
  }
  if (ogg_stream_packetout(&d->os, &op) != 1) {
    log_error("Error reading initial header packet.\n");
    return -1;
  }
  if (vorbis_synthesis_headerin(&d->vi, &d->vc, &op) < 0) {
    log_error("This Ogg bitstream does not contain Vorbis audio data.\n");
    return -1;
  }
  int i = 0;
  while (i < 2) {
    int r;
    while (i < 2 && (r = ogg_sync_pageout(&d->oy, og)) != 0) {
      if (r < 0) continue; // a gap before the next page: the pages themselves are checked
      ogg_stream_pagein(&d->os, og);
      while (i < 2 && (r = ogg_stream_packetout(&d->os, &op)) != 0) {
        if (r < 0 || vorbis_synthesis_headerin(&d->vi, &d->vc, &op) < 0) {
          log_error("Corrupt secondary header.  Exiting.\n");
          return -1;
        }
        ++i;
      }
    }
    if (i < 2 && d->feed(in) == 0) {
      log_error("End of file before finding all Vorbis headers!\n");
      return -1;
    }
  }
  return 0;
}

// Runs until a page carries end-of-stream, the writer reaches its byte limit, or the input runs
// out. An error in put ends decoding with -1. A gap in the sync layer is logged only once.
int decode_audio(decoder_t* d, FILE* in, pcm_writer_t* w) {
  ogg_page og;
  ogg_packet op;
  bool eos = false;
  bool reported = false;
  while (!eos && !w->full) {
    int r;
    while (!eos && !w->full && (r = ogg_sync_pageout(&d->oy, &og)) != 0) {
      if (r < 0) {
        if (!reported) log_error("Corrupt or missing data in bitstream; continuing...\n");
        reported = true;
        continue;
      }
      ogg_stream_pagein(&d->os, &og);
      while (!w->full && (r = ogg_stream_packetout(&d->os, &op)) != 0) {
        if (r < 0) continue; // a missing packet: decoding goes on after it
        // A packet that fails synthesis is skipped, and only blocks that decoded are added to the
        // DSP state.
        if (vorbis_synthesis(&d->vb, &op) == 0) vorbis_synthesis_blockin(&d->vd, &d->vb);
        float** pcm;
        int n;
        while (!w->full && (n = vorbis_synthesis_pcmout(&d->vd, &pcm)) > 0) {
          if (w->put(pcm[0], n) != 0) return -1;
          vorbis_synthesis_read(&d->vd, n);
        }
      }
      if (ogg_page_eos(&og)) eos = true;
    }
    // A read that returns nothing ends decoding the same way an end-of-stream page does.
    if (!eos && !w->full && d->feed(in) == 0) eos = true;
  }
  return 0;
}

} // namespace

// Accepts only a .snd file with encoding field 3, one channel and 44 100 Hz. The data is read in
// blocks, halved in rate and coded as one-channel Vorbis at a nominal 32 kbit/s. Returns 0, or -1
// with a log line.
int audio_compress(const char* au_path, const char* ogg_path) {
  file_t in, out;
  in.f = fopen(au_path, "rb");
  if (!in.f) {
    log_error("Audio compressor could not open input file!\n");
    return -1;
  }
  unsigned char h[SND_HEADER];
  struct stat st;
  if (fread(h, 1, sizeof h, in.f) != sizeof h || fstat(fileno(in.f), &st) != 0) {
    log_error("Audio compressor error reading file '%s'!\n", au_path);
    return -1;
  }
  unsigned offset = get_be32(h + 4), size = get_be32(h + 8);
  if (memcmp(h, ".snd", 4) != 0 || get_be32(h + 12) != 3 || get_be32(h + 16) != RAW_RATE || get_be32(h + 20) != 1 ||
      offset < SND_HEADER || offset > (unsigned long long)st.st_size || fseek(in.f, offset, SEEK_SET) != 0) {
    log_error("Audio compressor invalid header in file '%s'!\n", au_path);
    return -1;
  }
  // The data the header counts, never more than the file holds.
  long long left = std::min<long long>(size, (long long)st.st_size - offset);
  out.f = fopen(ogg_path, "wb");
  if (!out.f) {
    log_error("Audio compressor could not create output file!\n");
    return -1;
  }
  encoder_t e;
  vorbis_info_init(&e.vi);
  vorbis_comment_init(&e.vc);
  e.info = true;
  // Only a nominal bitrate is given: max and min are -1.
  if (vorbis_encode_init(&e.vi, 1, CODED_RATE, -1, CODED_BITRATE, -1) != 0) {
    log_error("Audio compressor could not init encoder!\n");
    return -1;
  }
  vorbis_comment_add_tag(&e.vc, "PW-62", "voice note");
  if (vorbis_analysis_init(&e.vd, &e.vi) != 0 || vorbis_block_init(&e.vd, &e.vb) != 0) {
    log_error("Audio compressor could not init encoder!\n");
    return -1;
  }
  e.dsp = true;
  ogg_stream_init(&e.os, 1);
  e.stream = true;
  ogg_packet hdr, hdr_comm, hdr_code;
  // The three header packets are flushed onto pages of their own before any audio packet enters
  // the stream.
  vorbis_analysis_headerout(&e.vd, &e.vc, &hdr, &hdr_comm, &hdr_code);
  ogg_stream_packetin(&e.os, &hdr);
  ogg_stream_packetin(&e.os, &hdr_comm);
  ogg_stream_packetin(&e.os, &hdr_code);
  bool eos = false;
  if (write_pages(&e.os, out.f, true, nullptr) != 0) {
    log_error("Audio compressor could not create output file!\n");
    return -1;
  }
  unsigned char raw[READ_BLOCK];
  while (left > 0) {
    size_t want = (size_t)std::min<long long>(left, READ_BLOCK);
    size_t got = fread(raw, 1, want, in.f);
    if (got < want && ferror(in.f)) {
      log_error("Audio compressor error reading file '%s'!\n", au_path);
      return -1;
    }
    // A short read without an error ends the loop after this block. A trailing odd byte is dropped
    // by the division below.
    left = got < want ? 0 : left - (long long)got;
    int samples = (int)(got / 2);
    if (samples == 0) break;
    // Two input samples make one coded one: their mean, which halves the
    // rate without ever leaving the full scale.
    int coded = (samples + 1) / 2;
    float** buf = vorbis_analysis_buffer(&e.vd, coded);
    for (int i = 0; i < coded; ++i) {
      int a = (short)(raw[4 * i] << 8 | raw[4 * i + 1]);
      int b = 2 * i + 1 < samples ? (short)(raw[4 * i + 2] << 8 | raw[4 * i + 3]) : a;
      // The scale factor maps the 16-bit range onto about -1..1.
      buf[0][i] = (float)(a + b) * 0.5f * 3.0517578e-5f;
    }
    vorbis_analysis_wrote(&e.vd, coded);
    if (encode_pending(&e, out.f, &eos) != 0) {
      log_error("Audio compressor could not create output file!\n");
      return -1;
    }
  }
  // Writing 0 samples marks the end of input, so the encoder emits its last packets and the final
  // page carries end-of-stream.
  vorbis_analysis_wrote(&e.vd, 0);
  if (encode_pending(&e, out.f, &eos) != 0 || write_pages(&e.os, out.f, true, nullptr) != 0 || fflush(out.f) != 0) {
    log_error("Audio compressor could not create output file!\n");
    return -1;
  }
  return 0;
}

// Decodes a note into 16-bit mono 44 100 Hz, as WAV when wav is nonzero and as .snd otherwise.
// Returns -2 when the input has no Ogg page, 0 on success, and -1 for every other failure. A note
// cut at the length limit still gets a valid header but returns -1.
int audio_decompress(const char* ogg_path, const char* out_path, int wav) {
  file_t in, out;
  in.f = fopen(ogg_path, "rb");
  if (!in.f) {
    log_error("Audio decompressor could not open input file!\n");
    return -1;
  }
  decoder_t d;
  ogg_page og;
  d.feed(in.f);
  if (ogg_sync_pageout(&d.oy, &og) != 1) {
    log_error("Input does not appear to be an Ogg bitstream.\n");
    return -2;
  }
  ogg_stream_init(&d.os, ogg_page_serialno(&og));
  d.stream = true;
  if (read_headers(&d, in.f, &og) != 0) return -1;
  if (d.vi.channels != 1) {
    log_error("Wrong channel count!\n");
    return -1;
  }
  if (d.vi.rate != CODED_RATE) {
    log_error("Audio decompressor: a note is coded at %d Hz, not %ld Hz!\n", CODED_RATE, d.vi.rate);
    return -1;
  }
  out.f = fopen(out_path, "wb");
  if (!out.f) {
    log_error("Audio decompressor could not create output file!\n");
    return -1;
  }
  pcm_writer_t w;
  w.out = out.f;
  w.wav = wav != 0;
  // 2 bytes per output sample at 44 100 Hz for the allowed number of seconds.
  w.max_bytes = (long long)AUDIO_DECOMPRESS_MAX_SECONDS * RAW_RATE * 2;
  // This space is reserved so the audio follows the header. finish writes the real header once the
  // length is known.
  unsigned char placeholder[WAV_HEADER] = {};
  size_t header_len = wav ? WAV_HEADER : SND_HEADER;
  if (fwrite(placeholder, 1, header_len, out.f) != header_len) {
    log_error("Audio decompressor could not create output file!\n");
    return -1;
  }
  if (vorbis_synthesis_init(&d.vd, &d.vi) != 0) {
    log_error("Error: Corrupt header during playback initialization.\n");
    return -1;
  }
  vorbis_block_init(&d.vd, &d.vb);
  d.dsp = true;
  int rc = decode_audio(&d, in.f, &w);
  if (rc != 0) {
    log_error("Audio decompressor could not create output file!\n");
  } else if (w.full) {
    log_error("Audio decompressor: note longer than %d s, cut there!\n", AUDIO_DECOMPRESS_MAX_SECONDS);
    rc = -1;
  }
  // The header is written even after a failed or cut decode, so the partial file stays readable.
  // Only the first error is logged.
  if (w.finish() != 0) {
    if (rc == 0) log_error("Audio decompressor could not create output file!\n");
    return -1;
  }
  return rc;
}
