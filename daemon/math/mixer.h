// The sound mixer: the click generator of the rate sound, playback of Sun
// audio files (welcome tune, looping alarm sound, voice notes) and capture of
// voice notes. The audio device layer calls the two fill functions from its
// playback and capture threads; everything else is called by other threads
// (link commands, the status task, the measurement callback).
//
// Words that callers only set (generator value, volume, inhibition) are
// atomics. The file state of each direction is guarded by one mutex, held
// for a fill's file work and for a caller's request; callers never close a
// file the threads use: a stop is a request the thread honours at its next
// period (at most 50 ms), and a sound that pre-empts another waits in a slot
// of its own until that boundary. Progress callbacks run on the device
// threads, outside the lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <pthread.h>

#define MIXER_RATE 44100
// One click period is at most this many samples (20 clicks a second).
#define MIXER_PULSE_MAX 2205
// The click: 250 samples of a 1500 Hz tone under a sine envelope.
#define MIXER_PULSE_LEN 250
#define MIXER_PULSE_MIN_WIDTH 250
#define MIXER_VALUE_MAX 10000
// A voice note holds at most 15 s.
#define MIXER_NOTE_MAX_BYTES 1323000
#define MIXER_SND_HEADER 24

// Return codes besides 0 and -1: the player or recorder is in use.
#define MIXER_BUSY -2

// Names of the sounds the instrument plays besides notes.
#define MIXER_ID_ALARM "alarm"
#define MIXER_ID_WELCOME "welcome"
#define MIXER_ID_NOTE "note"

// (position or size in bytes, total bytes, sample rate, stop flag).
typedef void (*mixer_progress_t)(int pos, int size, int rate, int stop);

struct mixer_t {
  std::atomic<int> value;  // generator input 0..10000; 0 silences the clicks
  std::atomic<int> volume; // playback volume in percent
  // Generator state: the playback thread's own.
  int ppos;
  int pulse_do;
  int pulse_width;
  int pulse[MIXER_PULSE_MAX];
  int clean;

  pthread_mutex_t play_lock; // guards the playback_ fields below
  FILE* playback_file;
  int playback_file_start;
  int playback_file_size; // bytes of sample data that will be played
  int playback_file_pos;
  int playback_file_play; // 0 none, 1 once, 2 loop
  int playback_file_stop;
  char playback_id[32];
  char playback_path[256];
  // A sound that takes over at the next period boundary (the alarm over a
  // note, or a sound asked for while a stop is pending).
  FILE* next_file;
  int next_file_start;
  int next_file_size;
  int next_file_play;
  char next_id[32];
  char next_path[256];
  mixer_progress_t playback_progress;

  pthread_mutex_t capture_lock; // guards the capture_ fields below
  FILE* capture_file;
  int capture_file_size;
  int capture_file_max_size;
  int capture_file_rec;
  int capture_file_stop;
  char capture_path[256];
  mixer_progress_t capture_progress;

  std::atomic<int> waveform_inhibited;
  // Whether the device layer runs each direction: without it a play or a
  // recording would never progress, so it is refused.
  std::atomic<int> playback_attached;
  std::atomic<int> capture_attached;
};

extern mixer_t mixer;

int mixer_init(mixer_progress_t playback_progress, mixer_progress_t capture_progress);
// Closes whatever is open; the device threads must have stopped.
void mixer_shut();
// Which directions the device layer runs (1 each when it does).
void mixer_attach(int playback, int capture);

void mixer_generator_set_value(int v);
int mixer_generator_get_value();
void mixer_set_inhibited(int flag);
int mixer_inhibited();
void mixer_playback_set_volume(int v);
int mixer_playback_get_volume();

// Starts a Sun audio file (a daemon path) once (loop 0) or in a loop under
// id. 0; -1 when the file cannot be used or there is no playback device;
// MIXER_BUSY while another sound plays. The alarm sound is never refused: it
// takes over from any other sound at the next period.
int mixer_playback_play(const char* path, int loop, const char* id);
// Stops the sound named id, or whatever plays when id is empty or null.
void mixer_playback_stop(const char* id);
void mixer_playback_get_stats(int* play, int* pos, int* percent);
// Name of the sound playing ("" when none) into out.
void mixer_playback_get_id(char* out, int size);

// Starts recording to a new file (a daemon path) of at most max_bytes of
// samples. 0; -1 when the file cannot be written or there is no capture
// device; MIXER_BUSY while a recording runs.
int mixer_capture_record(const char* path, int max_bytes);
void mixer_capture_stop();
// Waits until no recording runs: 0, or -1 after timeout_ms.
int mixer_capture_wait_idle(int timeout_ms);
void mixer_capture_get_stats(int* rec, int* size, int* percent);

// The device layer's fill callbacks (param: the mixer). Playback fills n
// samples and returns the amplifier-enable level; capture takes n samples
// and returns 1 while a recording takes them.
int mixer_playback_fill_buff(short* buf, int n, void* param);
int mixer_capture_fill_buff(short* buf, int n, void* param);

// Sun audio header fields of a 16-bit mono 44 100 Hz file.
struct mixer_snd_header_t {
  int data_offset;
  unsigned data_size;
  int encoding;
  int rate;
  int channels;
};
// Reads the 24-byte big-endian header: 0, or -1 when the magic is wrong.
int mixer_snd_header_parse(const unsigned char* h, mixer_snd_header_t* out);
void mixer_snd_header_build(unsigned char* h, unsigned data_size);
