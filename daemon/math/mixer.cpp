// The sound mixer: click generator, sound-file playback and note capture.
#include "math/mixer.h"

#include "etc/sysroot.h"
#include "log/log.h"
#include "math/inhibit.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <thread>

// The single mixer state. mixer_init fills it, and the fill callbacks receive it back through
// param.
mixer_t mixer;

namespace {

const unsigned char SND_MAGIC[4] = {'.', 's', 'n', 'd'};
constexpr int SND_ENCODING_LINEAR_16 = 3;
// A header's data size that says "up to the end of the file".
constexpr unsigned SND_SIZE_UNKNOWN = 0xFFFFFFFFu;

// Holds the mutex for the enclosing scope, so every early return releases it.
struct lock_t {
  explicit lock_t(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~lock_t() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};

// Sun audio header fields are big-endian 32-bit words.
unsigned get_be32(const unsigned char* p) {
  return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

void put_be32(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Writes at most 32 bytes, truncating longer ids; a null id becomes an empty string.
void copy_id(char* dst, const char* id) { snprintf(dst, 32, "%s", id ? id : ""); }

// The click is a 1500 Hz sine under the 0.2 power of a half sine, which keeps it near full
// amplitude except close to its edges. The peak of 32000 fits a short.
void build_pulse(mixer_t* m) {
  memset(m->pulse, 0, sizeof m->pulse);
  double a = 0, b = 0;
  for (int i = 0; i < MIXER_PULSE_LEN; ++i) {
    m->pulse[i] = (int)(std::pow(std::sin(a), 0.2) * 32000.0 * std::sin(b));
    a += 0.012566371; // pi / 250: one half sine over the click
    b += 0.21371378;  // 2 pi 1500 / 44100: the 1500 Hz tone
  }
}

// Samples of one click period for generator input value: width + 1, and
// whether the period holds a click.
void click_period(int value, int* width, int* with_click) {
  // A value of 0 or less gives a silent period of maximum length. Example: value 9999 gives v =
  // 10000, a rate factor of 8.82 and w = 250 samples; v = 100 gives 4.41 and w = 500.
  int v = value + 1;
  if (v > MIXER_VALUE_MAX) v = MIXER_VALUE_MAX;
  if (v < 2) {
    *with_click = 0;
    *width = MIXER_PULSE_MAX;
    return;
  }
  // 8.82 / log10(10000) * log10(v) clicks per 44100 / 2205 s.
  int w = (int)(2205.0 / (8.82 / std::log10(10000.0) * std::log10((double)v)));
  if (w < MIXER_PULSE_MIN_WIDTH) w = MIXER_PULSE_MIN_WIDTH;
  if (w > MIXER_PULSE_MAX) w = MIXER_PULSE_MAX;
  *with_click = 1;
  *width = w;
}

// ppos persists across calls, so a click continues into the next buffer. A period spans
// pulse_width + 1 samples and is re-read only when ppos wraps to 0, so a new value never cuts a
// click short. Samples past MIXER_PULSE_LEN within a period are silence.
void generate(mixer_t* m, short* buf, int n) {
  m->clean = 0;
  int volume = m->volume.load(std::memory_order_relaxed);
  // The stabilisation run and a client (while a note is recorded or played)
  // silence the clicks; files still play.
  bool inhibited = m->waveform_inhibited.load(std::memory_order_relaxed) ||
                   inhibit.mixer.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (m->ppos == 0) click_period(m->value.load(std::memory_order_relaxed), &m->pulse_width, &m->pulse_do);
    int s = 0;
    // volume is a percentage from 0 to 100.
    if (m->ppos < MIXER_PULSE_LEN && m->pulse_do && !inhibited) s = m->pulse[m->ppos] * volume / 100;
    buf[i] = (short)s;
    if (++m->ppos > m->pulse_width) m->ppos = 0;
  }
}

// Opens a Sun audio file for playback: the file at its data, the bytes of
// sample data that can be played (the header's size, cut to what the file
// holds and to whole samples), and the data offset. nullptr on failure
// (logged).
FILE* open_sound(const char* path, int* start, int* size) {
  char full[PATH_MAX];
  if (sysroot_path(path, full, sizeof full) != 0) return nullptr;
  FILE* f = fopen(full, "rb");
  if (!f) {
    log_error("Could not open file '%s'!\n", path);
    return nullptr;
  }
  unsigned char h[MIXER_SND_HEADER];
  struct stat st;
  if (fread(h, 1, sizeof h, f) != sizeof h || fstat(fileno(f), &st) != 0) {
    log_error("Error reading file '%s'!\n", path);
    fclose(f);
    return nullptr;
  }
  mixer_snd_header_t hd;
  // The data offset must lie after the fixed header and within the file. A parsed offset above
  // INT_MAX arrives as -1 and fails the first bound.
  if (mixer_snd_header_parse(h, &hd) != 0 || hd.encoding != SND_ENCODING_LINEAR_16 || hd.rate != MIXER_RATE ||
      hd.channels != 1 || hd.data_offset < MIXER_SND_HEADER || hd.data_offset > st.st_size) {
    log_error("Mixer invalid header in file!\n");
    fclose(f);
    return nullptr;
  }
  long long avail = (long long)st.st_size - hd.data_offset;
  // Example: data starting 1001 bytes before the end of the file, with the size unknown, gives
  // avail 1001 and a playable size of 1000, because an odd trailing byte is dropped so that only
  // whole 16-bit samples play.
  long long bytes = hd.data_size == SND_SIZE_UNKNOWN ? avail : std::min<long long>(hd.data_size, avail);
  if (bytes > INT_MAX - 1) bytes = INT_MAX - 1;
  if (fseek(f, hd.data_offset, SEEK_SET) != 0) {
    log_error("Error reading file '%s'!\n", path);
    fclose(f);
    return nullptr;
  }
  *start = hd.data_offset;
  *size = (int)(bytes & ~1LL);
  return f;
}

// The pointer is nulled, so closing again does nothing.
void close_file(FILE** f) {
  if (*f) fclose(*f);
  *f = nullptr;
}

// The caller holds play_lock. A waiting next_file is left alone.
void end_playback(mixer_t* m) {
  close_file(&m->playback_file);
  m->playback_file_play = 0;
  m->playback_file_stop = 0;
  m->playback_file_pos = 0;
  m->playback_id[0] = 0;
}

// At a period boundary: a waiting sound takes over, a stop takes effect.
void playback_boundary(mixer_t* m) {
  if (m->next_file) {
    close_file(&m->playback_file);
    m->playback_file = m->next_file;
    m->playback_file_start = m->next_file_start;
    m->playback_file_size = m->next_file_size;
    m->playback_file_play = m->next_file_play;
    m->playback_file_pos = 0;
    m->playback_file_stop = 0;
    copy_id(m->playback_id, m->next_id);
    snprintf(m->playback_path, sizeof m->playback_path, "%s", m->next_path);
    m->next_file = nullptr;
    m->next_id[0] = 0;
    return;
  }
  if (m->playback_file_play && m->playback_file_stop) end_playback(m);
}

// Reads up to n samples of the playing file into buf (converted and scaled),
// never past its data; a looping file starts over within the same period,
// so the loop has no gap. The file is closed when it has played out or
// cannot be read. Returns the samples filled.
int read_samples(mixer_t* m, short* buf, int n) {
  // playback_file_pos and playback_file_size count bytes, and samples are signed 16-bit
  // big-endian. A looping (play == 2) file of zero size is closed instead of being rewound
  // forever.
  unsigned char raw[2 * 4096];
  int filled = 0, volume = m->volume.load(std::memory_order_relaxed);
  while (filled < n && m->playback_file) {
    if (m->playback_file_pos >= m->playback_file_size) {
      bool again = m->playback_file_play == 2 && m->playback_file_size > 0 &&
                   fseek(m->playback_file, m->playback_file_start, SEEK_SET) == 0;
      if (!again) {
        close_file(&m->playback_file);
        break;
      }
      m->playback_file_pos = 0;
    }
    // Each read is bounded by the samples still wanted, the data left and the raw buffer, so large
    // buffers take several reads.
    int want = std::min({2 * (n - filled), m->playback_file_size - m->playback_file_pos, (int)sizeof raw});
    int got = (int)fread(raw, 1, (size_t)want, m->playback_file) & ~1;
    for (int i = 0; i < got; i += 2) {
      int s = (short)(raw[i] << 8 | raw[i + 1]);
      buf[filled++] = (short)(s * volume / 100);
    }
    m->playback_file_pos += got;
    if (got < want) {
      // The file shrank under the player, or the disk failed.
      log_error("Error reading file '%s'!\n", m->playback_path);
      close_file(&m->playback_file);
    }
  }
  return filled;
}

// The 64-bit product keeps large byte counts from overflowing; a total of 0 reports 0%. Example:
// 500 of 2000 gives 25.
int percent_of(int part, int total) { return total > 0 ? (int)((long long)part * 100 / total) : 0; }

} // namespace

// Only the magic is checked here. The remaining fields are taken as read and judged by the caller.
int mixer_snd_header_parse(const unsigned char* h, mixer_snd_header_t* out) {
  if (memcmp(h, SND_MAGIC, 4) != 0) return -1;
  unsigned offset = get_be32(h + 4);
  out->data_offset = offset > INT_MAX ? -1 : (int)offset;
  out->data_size = get_be32(h + 8);
  out->encoding = (int)get_be32(h + 12);
  out->rate = (int)get_be32(h + 16);
  out->channels = (int)get_be32(h + 20);
  return 0;
}

// Always describes mono 16-bit linear data at MIXER_RATE directly after the fixed header, which is
// exactly what open_sound accepts.
void mixer_snd_header_build(unsigned char* h, unsigned data_size) {
  memcpy(h, SND_MAGIC, 4);
  put_be32(h + 4, MIXER_SND_HEADER);
  put_be32(h + 8, data_size);
  put_be32(h + 12, SND_ENCODING_LINEAR_16);
  put_be32(h + 16, MIXER_RATE);
  put_be32(h + 20, 1);
}

// Must run before any other mixer call, since it creates both mutexes. The mixer starts at full
// volume, silent, and with no device attached until mixer_attach.
int mixer_init(mixer_progress_t playback_progress, mixer_progress_t capture_progress) {
  mixer_t* m = &mixer;
  m->value = 0;
  m->volume = 100;
  m->ppos = 0;
  m->pulse_do = 0;
  m->pulse_width = MIXER_PULSE_MAX;
  m->clean = 0;
  build_pulse(m);
  pthread_mutex_init(&m->play_lock, nullptr);
  pthread_mutex_init(&m->capture_lock, nullptr);
  m->playback_file = m->next_file = nullptr;
  m->playback_file_start = m->playback_file_size = m->playback_file_pos = 0;
  m->playback_file_play = m->playback_file_stop = 0;
  m->playback_id[0] = m->next_id[0] = 0;
  m->playback_path[0] = m->next_path[0] = m->capture_path[0] = 0;
  m->next_file_start = m->next_file_size = m->next_file_play = 0;
  m->playback_progress = playback_progress;
  m->capture_file = nullptr;
  m->capture_file_size = m->capture_file_max_size = m->capture_file_rec = m->capture_file_stop = 0;
  m->capture_progress = capture_progress;
  m->waveform_inhibited = 0;
  m->playback_attached = 0;
  m->capture_attached = 0;
  return 0;
}

// The two locks are taken one after the other, never nested.
void mixer_shut() {
  mixer_t* m = &mixer;
  {
    lock_t g(&m->play_lock);
    end_playback(m);
    close_file(&m->next_file);
  }
  lock_t g(&m->capture_lock);
  close_file(&m->capture_file);
  m->capture_file_rec = 0;
}

// Playback and recording are refused before any file is touched while the matching flag is 0.
void mixer_attach(int playback, int capture) {
  mixer.playback_attached = playback ? 1 : 0;
  mixer.capture_attached = capture ? 1 : 0;
}

// generate reads the new value only at the start of its next click period.
void mixer_generator_set_value(int v) {
  mixer.value.store(v < 0 ? 0 : v > MIXER_VALUE_MAX ? MIXER_VALUE_MAX : v, std::memory_order_relaxed);
}

int mixer_generator_get_value() { return mixer.value.load(std::memory_order_relaxed); }

void mixer_set_inhibited(int flag) { mixer.waveform_inhibited = flag ? 1 : 0; }

int mixer_inhibited() { return mixer.waveform_inhibited.load(); }

void mixer_playback_set_volume(int v) { mixer.volume = v < 0 ? 0 : v > 100 ? 100 : v; }

int mixer_playback_get_volume() { return mixer.volume.load(); }

int mixer_playback_play(const char* path, int loop, const char* id) {
  mixer_t* m = &mixer;
  if (!m->playback_attached.load()) {
    log_error("No playback device for '%s'!\n", path);
    return -1;
  }
  // An alarm is never refused as busy: it is queued as next_file and replaces the current sound at
  // the next period boundary.
  const bool alarm = id && strcmp(id, MIXER_ID_ALARM) == 0;
  {
    // Refused before the file is opened, so a busy player touches nothing.
    lock_t g(&m->play_lock);
    const bool playing = m->playback_file_play && !m->playback_file_stop;
    // A repeated alarm while an alarm is playing and nothing is waiting returns 0 without
    // reopening, so the alarm is not restarted.
    if (alarm && playing && strcmp(m->playback_id, MIXER_ID_ALARM) == 0 && !m->next_file) return 0;
    if (!alarm && (m->next_file || playing)) {
      log_write("AUDIO", "Player busy with '%s'; '%s' refused.\n", m->next_file ? m->next_id : m->playback_id,
                path);
      return MIXER_BUSY;
    }
  }
  // The file is opened without play_lock, so the fill callback is not held up by disk I/O. The
  // state is therefore checked again afterwards.
  int start = 0, size = 0;
  FILE* f = open_sound(path, &start, &size);
  if (!f) return -1;
  lock_t g(&m->play_lock);
  const bool playing = m->playback_file_play && !m->playback_file_stop;
  if (!alarm && (m->next_file || playing)) { // taken while the file was opened
    fclose(f);
    return MIXER_BUSY;
  }
  // When nothing plays and nothing waits, the sound starts at once. A sound still marked as
  // playing with a stop pending, or an alarm pre-emption, instead queues this file, replacing any
  // earlier waiting one.
  if (!m->playback_file_play && !m->next_file) {
    m->playback_file = f;
    m->playback_file_start = start;
    m->playback_file_size = size;
    m->playback_file_pos = 0;
    m->playback_file_stop = 0;
    m->playback_file_play = loop ? 2 : 1;
    copy_id(m->playback_id, id);
    snprintf(m->playback_path, sizeof m->playback_path, "%s", path);
    return 0;
  }
  // Another sound is ending or being pre-empted: this one follows at the
  // next period boundary.
  close_file(&m->next_file);
  m->next_file = f;
  m->next_file_start = start;
  m->next_file_size = size;
  m->next_file_play = loop ? 2 : 1;
  copy_id(m->next_id, id);
  snprintf(m->next_path, sizeof m->next_path, "%s", path);
  return 0;
}

// A null or empty id matches any sound. A waiting file is closed at once; the current one is only
// flagged and ends at the next boundary in mixer_playback_fill_buff.
void mixer_playback_stop(const char* id) {
  mixer_t* m = &mixer;
  lock_t g(&m->play_lock);
  const bool any = !id || !id[0];
  if (m->next_file && (any || strcmp(id, m->next_id) == 0)) {
    close_file(&m->next_file);
    m->next_id[0] = 0;
  }
  if (m->playback_file_play && (any || strcmp(id, m->playback_id) == 0)) m->playback_file_stop = 1;
}

void mixer_playback_get_stats(int* play, int* pos, int* percent) {
  mixer_t* m = &mixer;
  lock_t g(&m->play_lock);
  *play = m->playback_file_play;
  *pos = m->playback_file_pos;
  *percent = percent_of(m->playback_file_pos, m->playback_file_size);
}

void mixer_playback_get_id(char* out, int size) {
  lock_t g(&mixer.play_lock);
  snprintf(out, (size_t)size, "%s", mixer.playback_file_play ? mixer.playback_id : "");
}

// max_bytes is rounded down to whole samples. A non-positive limit becomes 0, so the first block
// writes an empty note and ends the recording.
int mixer_capture_record(const char* path, int max_bytes) {
  mixer_t* m = &mixer;
  if (!m->capture_attached.load()) {
    log_error("No capture device for '%s'!\n", path);
    return -1;
  }
  lock_t g(&m->capture_lock);
  if (m->capture_file_rec) {
    log_write("AUDIO", "Recorder busy; '%s' refused.\n", path);
    return MIXER_BUSY;
  }
  char full[PATH_MAX];
  if (sysroot_path(path, full, sizeof full) != 0) return -1;
  FILE* f = fopen(full, "wb");
  if (!f) {
    log_error("Could not create file '%s'!\n", path);
    return -1;
  }
  // A placeholder until the first block: a reader sees a file that is not
  // sound yet rather than a wrong one.
  unsigned char zero[MIXER_SND_HEADER] = {};
  if (fwrite(zero, 1, sizeof zero, f) != sizeof zero || fflush(f) != 0) {
    log_error("Error writing file '%s'!\n", path);
    fclose(f);
    return -1;
  }
  m->capture_file = f;
  m->capture_file_size = 0;
  m->capture_file_max_size = max_bytes > 0 ? max_bytes & ~1 : 0;
  m->capture_file_stop = 0;
  m->capture_file_rec = 1;
  snprintf(m->capture_path, sizeof m->capture_path, "%s", path);
  return 0;
}

// Only a flag: mixer_capture_fill_buff closes the file on its next call, and
// mixer_capture_wait_idle can wait for that.
void mixer_capture_stop() {
  lock_t g(&mixer.capture_lock);
  if (mixer.capture_file_rec) mixer.capture_file_stop = 1;
}

// Polls every 5 ms. A timeout of zero or less still checks once before returning -1.
int mixer_capture_wait_idle(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      lock_t g(&mixer.capture_lock);
      if (!mixer.capture_file_rec) return 0;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void mixer_capture_get_stats(int* rec, int* size, int* percent) {
  mixer_t* m = &mixer;
  lock_t g(&m->capture_lock);
  *rec = m->capture_file_rec;
  *size = m->capture_file_size;
  *percent = percent_of(m->capture_file_size, m->capture_file_max_size);
}

// play_lock covers only the file state. Generation and the progress callback run after it is
// released. When the file has ended, pos is set to size so the last progress report shows the
// whole file.
int mixer_playback_fill_buff(short* buf, int n, void* param) {
  mixer_t* m = static_cast<mixer_t*>(param);
  int pos = 0, size = 0, filled = 0;
  bool played = false, ended = false;
  {
    lock_t g(&m->play_lock);
    playback_boundary(m);
    if (m->playback_file_play) {
      played = true;
      filled = read_samples(m, buf, n);
      pos = m->playback_file_pos;
      size = m->playback_file_size;
      if (!m->playback_file) {
        ended = true;
        pos = size;
        end_playback(m);
      }
    }
  }
  if (!played) {
    generate(m, buf, n);
    return 1;
  }
  // A short read is padded with silence.
  if (filled < n) memset(buf + filled, 0, sizeof(short) * (size_t)(n - filled));
  if (m->playback_progress) m->playback_progress(pos, size, MIXER_RATE, 0);
  // 0 only when the sound ended without filling any sample of this buffer; the generator path
  // always returns 1.
  return filled > 0 || !ended ? 1 : 0;
}

// Returns 0 when no recording is running or it has just ended, and 1 after a block is stored.
int mixer_capture_fill_buff(short* buf, int n, void* param) {
  mixer_t* m = static_cast<mixer_t*>(param);
  int size = 0, max = 0;
  {
    lock_t g(&m->capture_lock);
    if (!m->capture_file_rec) return 0;
    if (m->capture_file_stop) {
      close_file(&m->capture_file);
      m->capture_file_rec = 0;
      m->capture_file_stop = 0;
      return 0;
    }
    unsigned char raw[2 * 4096];
    // At most 4096 samples per block are kept, and fewer near the size limit.
    int bytes = std::min({2 * n, m->capture_file_max_size - m->capture_file_size, (int)sizeof raw});
    for (int i = 0; i < bytes / 2; ++i) {
      raw[2 * i] = (unsigned char)((unsigned short)buf[i] >> 8);
      raw[2 * i + 1] = (unsigned char)buf[i];
    }
    // The header always counts every sample written, so the file is a
    // complete note after any block, whenever the recording ends.
    unsigned char h[MIXER_SND_HEADER];
    // The header is rewritten before each flush, so the file on disk always describes every sample
    // written so far.
    mixer_snd_header_build(h, (unsigned)(m->capture_file_size + bytes));
    bool ok = fwrite(raw, 1, (size_t)bytes, m->capture_file) == (size_t)bytes &&
              fseek(m->capture_file, 0, SEEK_SET) == 0 && fwrite(h, 1, sizeof h, m->capture_file) == sizeof h &&
              fseek(m->capture_file, 0, SEEK_END) == 0 && fflush(m->capture_file) == 0;
    if (!ok) {
      log_error("Error writing file '%s'!\n", m->capture_path);
      close_file(&m->capture_file);
      m->capture_file_rec = 0;
      return 0;
    }
    m->capture_file_size += bytes;
    size = m->capture_file_size;
    max = m->capture_file_max_size;
    // The header already counts the final size, so closing here leaves a complete file.
    if (size >= max) {
      close_file(&m->capture_file);
      m->capture_file_rec = 0;
    }
  }
  // Reported outside capture_lock, with the size and limit copied while it was held.
  if (m->capture_progress) m->capture_progress(size, max, MIXER_RATE, 0);
  return 1;
}
