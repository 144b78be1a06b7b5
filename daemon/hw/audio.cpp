// The audio device: ALSA playback and capture threads.
#include "hw/audio.h"

#include "etc/fsutil.h"
#include "etc/sysroot.h"
#include "hw/gpio.h"
#include "log/log.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

audio_t audio;

namespace {

constexpr unsigned RATE = 44100;
constexpr unsigned BUFFER_TIME_US = 100000;
constexpr unsigned PERIOD_TIME_US = 50000;
// Refused writes or reads in a row after which the rest of a period is
// given up, so a device that never takes data cannot hold the thread.
constexpr int MAX_RETRIES = 10;
// A paced thread that has fallen this far behind the clock (a stalled
// machine) starts keeping time afresh instead of catching up in a burst.
constexpr double MAX_LAG_S = 1.0;

long alsa_writei(_snd_pcm* pcm, const void* buf, unsigned long frames) {
  return snd_pcm_writei(pcm, buf, frames);
}
long alsa_readi(_snd_pcm* pcm, void* buf, unsigned long frames) { return snd_pcm_readi(pcm, buf, frames); }
int alsa_prepare(_snd_pcm* pcm) { return snd_pcm_prepare(pcm); }
int alsa_resume(_snd_pcm* pcm) { return snd_pcm_resume(pcm); }

const audio_io_t alsa_io = {alsa_writei, alsa_readi, alsa_prepare, alsa_resume};
const audio_io_t* io = &alsa_io;

// ALSA's own diagnostics go to the log with the device layer's, not to
// standard error.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  log_write("AUDIO", "ALSA %s:%d (%s) %s%s%s\n", file, line, function, text, err ? ": " : "",
            err ? snd_strerror(err) : "");
}

const char* dir_name(const audio_dir_t* d) { return d->capture ? "capture" : "playback"; }

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Waits until the monotonic clock reads `at` or the thread is told to end:
// true when told.
bool wait_until(thread_t* t, double at) {
  double dt = at - now_s();
  if (dt < 0) dt = 0;
  int sec = (int)dt, usec = (int)((dt - sec) * 1e6);
  int finished = 0;
  if (thread_wait_for(t, nullptr, nullptr, nullptr, 0, sec, usec, &finished) < 0) return false;
  return finished != 0;
}

// "file:PATH" with an absolute PATH: ALSA's file device on the null device,
// the path under the root. Other names go to ALSA as they are.
int open_device(snd_pcm_t** h, const char* name, bool capture) {
  snd_pcm_stream_t stream = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  const char* dir = capture ? "capture" : "playback";
  if (strncmp(name, "file:/", 6) != 0) return snd_pcm_open(h, name, stream, 0);
  char path[PATH_MAX];
  if (sysroot_path(name + 5, path, sizeof path) != 0) return -ENAMETOOLONG;
  if (strpbrk(path, "\"\\\n")) {
    log_error("ALSA %s error unusable file device '%s'\n", dir, name);
    return -EINVAL;
  }
  if (!capture) fs_make_parent_dirs(path);
  // Capture reads the samples from the input file; what it would echo
  // goes nowhere.
  char conf[PATH_MAX + 200];
  snprintf(conf, sizeof conf,
           capture ? "pcm.tq70 { type file slave.pcm { type null } file \"/dev/null\" infile \"%s\" format raw }"
                   : "pcm.tq70 { type file slave.pcm { type null } file \"%s\" format raw }",
           path);
  snd_config_t* top = nullptr;
  snd_input_t* in = nullptr;
  int e = snd_config_top(&top);
  if (e >= 0) e = snd_input_buffer_open(&in, conf, (ssize_t)strlen(conf));
  if (e >= 0) {
    e = snd_config_load(top, in);
    snd_input_close(in);
  }
  if (e >= 0) e = snd_pcm_open_lconf(h, "tq70", stream, 0, top);
  if (top) snd_config_delete(top);
  return e;
}

#define ALSA_STEP(call, what)                                                        \
  do {                                                                               \
    int e_ = (call);                                                                 \
    if (e_ < 0) {                                                                    \
      log_error("ALSA %s error cannot " what " (%s)\n", dir, snd_strerror(e_));      \
      return -1;                                                                     \
    }                                                                                \
  } while (0)

int configure(snd_pcm_t* h, const char* dir, int* period, int* buffer) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_sw_params_t* sw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  unsigned rate = RATE, buffer_time = BUFFER_TIME_US, period_time = PERIOD_TIME_US;
  int sub = 0;
  snd_pcm_uframes_t period_size = 0, buffer_size = 0;
  ALSA_STEP(snd_pcm_hw_params_any(h, hw), "initialize hardware parameter structure");
  ALSA_STEP(snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "set access type");
  ALSA_STEP(snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE), "set sample format");
  ALSA_STEP(snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr), "set sample rate");
  ALSA_STEP(snd_pcm_hw_params_set_channels(h, hw, 1), "set channel count");
  ALSA_STEP(snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_time, &sub), "set buffer time");
  ALSA_STEP(snd_pcm_hw_params_set_period_time_near(h, hw, &period_time, &sub), "set period time");
  ALSA_STEP(snd_pcm_hw_params(h, hw), "set parameters");
  ALSA_STEP(snd_pcm_hw_params_get_period_size(hw, &period_size, &sub), "get period size");
  ALSA_STEP(snd_pcm_hw_params_get_buffer_size(hw, &buffer_size), "get buffer size");
  ALSA_STEP(snd_pcm_sw_params_current(h, sw), "initialize software parameters structure");
  ALSA_STEP(snd_pcm_sw_params_set_avail_min(h, sw, period_size), "set minimum available count");
  ALSA_STEP(snd_pcm_sw_params_set_start_threshold(h, sw, period_size), "set start mode");
  ALSA_STEP(snd_pcm_sw_params_set_period_event(h, sw, 1), "set period event");
  ALSA_STEP(snd_pcm_sw_params(h, sw), "set software parameters");
  ALSA_STEP(snd_pcm_prepare(h), "prepare audio interface for use");
  if (period_size == 0 || period_size > RATE || buffer_size < period_size) {
    log_error("ALSA %s error unusable period of %lu frames\n", dir, (unsigned long)period_size);
    return -1;
  }
  *period = (int)period_size;
  *buffer = (int)buffer_size;
  return 0;
}

// After an underrun or overrun (-EPIPE) or a suspend (-ESTRPIPE) the stream
// is prepared again; anything else is not the stream's state.
bool recover(audio_dir_t* d, long err) {
  if (err == -ESTRPIPE) {
    int e, tries = 0;
    while ((e = io->resume(d->handle)) == -EAGAIN && ++tries < MAX_RETRIES) usleep(10000);
    if (e >= 0) return true;
  } else if (err != -EPIPE) {
    return false;
  }
  log_write("AUDIO", "ALSA %s %s, stream prepared again.\n", dir_name(d), err == -EPIPE ? "xrun" : "suspended");
  int e = io->prepare(d->handle);
  if (e < 0) log_error("ALSA %s error cannot prepare audio interface for use (%s)\n", dir_name(d), snd_strerror(e));
  return e >= 0;
}

// Moves one period: returns the frames moved; the rest of a period the
// device refuses is skipped (playback) or left silent (capture).
int transfer(audio_dir_t* d, short* buf, int n) {
  int done = 0, retries = 0;
  while (done < n && retries < MAX_RETRIES) {
    long r = d->capture ? io->readi(d->handle, buf + done, (unsigned long)(n - done))
                        : io->writei(d->handle, buf + done, (unsigned long)(n - done));
    if (r > 0) {
      done += (int)r;
      retries = 0;
      continue;
    }
    ++retries;
    if (r == 0) {
      if (d->paced) break; // a file device that has nothing more
      continue;
    }
    if (r == -EAGAIN) {
      snd_pcm_wait(d->handle, 50);
      continue;
    }
    if (!recover(d, r)) {
      log_error("ALSA %s error (%s)\n", dir_name(d), snd_strerror((int)r));
      break;
    }
  }
  return done;
}

void set_enable(int level) {
  if (level == audio.enable_level) return;
  audio.enable_level = level;
  gpio_pin_set(audio.enable_gpio, level);
}

void audio_task(thread_t* t, void* arg) {
  audio_dir_t* d = static_cast<audio_dir_t*>(arg);
  log_write("AUDIO", "Audio %s thread started.\n", dir_name(d));
  const int n = d->period_size;
  std::vector<short> buf((size_t)n);
  // Playback may run one buffer ahead of the clock; capture none.
  const double ahead = d->capture ? 0.0 : (double)d->buffer_size / RATE;
  double t0 = now_s();
  long long frames = 0;
  for (;;) {
    int finished = 0;
    if (!d->paced && thread_wait_for(t, nullptr, nullptr, nullptr, 0, 0, 0, &finished) == 0 && finished) break;
    if (d->capture) {
      // The null device leaves the buffer as it is: silence unless read.
      memset(buf.data(), 0, sizeof(short) * (size_t)n);
      transfer(d, buf.data(), n);
      if (d->fill) d->fill(buf.data(), n, d->param);
    } else {
      int level = 0;
      if (d->fill)
        level = d->fill(buf.data(), n, d->param);
      else
        memset(buf.data(), 0, sizeof(short) * (size_t)n);
      set_enable(level);
      transfer(d, buf.data(), n);
    }
    if (!d->paced) continue;
    frames += n;
    double due = t0 + (double)frames / RATE;
    if (now_s() - due > MAX_LAG_S) {
      t0 = now_s() - (double)frames / RATE;
      due = t0 + (double)frames / RATE;
    }
    if (wait_until(t, due - ahead)) break;
  }
  log_write("AUDIO", "Audio %s thread closed.\n", dir_name(d));
}

int start_dir(audio_dir_t* d, const char* device, bool capture, audio_fill_t fill, void* param) {
  memset(d, 0, sizeof *d);
  d->capture = capture;
  d->fill = fill;
  d->param = param;
  const char* dir = capture ? "capture" : "playback";
  if (!device || !device[0]) {
    log_write("AUDIO", "No %s device.\n", dir);
    return -1;
  }
  snd_pcm_t* h = nullptr;
  int e = open_device(&h, device, capture);
  if (e < 0) {
    log_error("ALSA %s error cannot open audio device %s (%s)\n", dir, device, snd_strerror(e));
    return -1;
  }
  if (configure(h, dir, &d->period_size, &d->buffer_size) != 0) {
    snd_pcm_close(h);
    return -1;
  }
  snd_pcm_type_t type = snd_pcm_type(h);
  d->paced = type == SND_PCM_TYPE_NULL || type == SND_PCM_TYPE_FILE;
  d->handle = h;
  if (thread_create(&d->thread, audio_task, THREAD_STACK_SIZE, d) != 0) {
    log_error("ALSA %s error cannot start its thread\n", dir);
    snd_pcm_close(h);
    d->handle = nullptr;
    return -1;
  }
  d->running = 1;
  log_write("AUDIO", "Audio %s on '%s': %d frames a period%s.\n", dir, device, d->period_size,
            d->paced ? ", timed by the clock" : "");
  return 0;
}

void stop_dir(audio_dir_t* d) {
  if (d->running) thread_shut(&d->thread);
  d->running = 0;
  if (d->handle) {
    snd_pcm_drop(d->handle);
    snd_pcm_close(d->handle);
  }
  d->handle = nullptr;
}

} // namespace

void audio_use_io(const audio_io_t* ops) { io = ops ? ops : &alsa_io; }

int audio_init(const char* enable_label, const char* playback_device, const char* capture_device,
               audio_fill_t playback_fill, void* playback_param, audio_fill_t capture_fill, void* capture_param) {
  snd_lib_error_set_handler(alsa_message);
  audio.enable_gpio = enable_label && enable_label[0] ? gpio_get_no(enable_label) : -1;
  audio.enable_level = -1;
  start_dir(&audio.playback, playback_device, false, playback_fill, playback_param);
  start_dir(&audio.capture, capture_device, true, capture_fill, capture_param);
  return 0;
}

void audio_shut() {
  stop_dir(&audio.playback);
  stop_dir(&audio.capture);
  set_enable(0);
}

int audio_playback_running() { return audio.playback.running; }

int audio_capture_running() { return audio.capture.running; }
